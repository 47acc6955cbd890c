// log_test.cpp — the console handler's line format and level threshold.
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <glib.h>
#include <string>
#include <unistd.h>

namespace qlx {
namespace {

// Runs `f` with standard error sent to a temporary file and returns what it wrote.
template <typename F> std::string capture_stderr(F f)
{
	char *path = nullptr;
	const int fd = g_file_open_tmp("qlx-log-XXXXXX", &path, nullptr);
	EXPECT_GE(fd, 0);
	fflush(stderr);
	const int saved = dup(STDERR_FILENO);
	dup2(fd, STDERR_FILENO);
	f();
	fflush(stderr);
	dup2(saved, STDERR_FILENO);
	close(saved);
	close(fd);

	gchar *contents = nullptr;
	gsize length = 0;
	g_file_get_contents(path, &contents, &length, nullptr);
	std::string text(contents != nullptr ? contents : "", length);
	g_free(contents);
	unlink(path);
	g_free(path);
	return text;
}

TEST(log, console_lines_carry_the_domain_and_lose_trailing_white_space)
{
	log_early_init(false);
	struct case_ {
		const char *domain;
		const char *message;
		const char *line;
	};
	const case_ cases[] = {
	        {"player_thread", "text", "player_thread: text\n"},
	        {"config", "two newlines\n\n", "config: two newlines\n"},
	        {"config", "blanks \t \n", "config: blanks\n"},
	        {nullptr, "no domain", "no domain\n"},
	        {"", "empty domain\n", "empty domain\n"},
	        {"x", "  inner  space  kept", "x:   inner  space  kept\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		const std::string out = capture_stderr(
		        [&] { g_log(c.domain, G_LOG_LEVEL_MESSAGE, "%s", c.message); });
		EXPECT_EQ(out, c.line);
	}
}

TEST(log, verbose_lets_debug_and_info_through)
{
	log_early_init(true);
	const std::string out = capture_stderr([] {
		g_log("t", G_LOG_LEVEL_DEBUG, "debug");
		g_log("t", G_LOG_LEVEL_INFO, "info");
		g_log("t", G_LOG_LEVEL_WARNING, "warning");
	});
	EXPECT_EQ(out, "t: debug\nt: info\nt: warning\n");
}

TEST(log, message_the_charset_cannot_hold_is_written_unchanged)
{
	// The tests run in the C locale, whose character set has no "é".
	log_init(true, true);
	const std::string out = capture_stderr([] {
		g_log("t", G_LOG_LEVEL_MESSAGE, "caf\xc3\xa9");
		g_log("t", G_LOG_LEVEL_MESSAGE, "plain");
	});
	EXPECT_EQ(out, "t: caf\xc3\xa9\nt: plain\n");
	EXPECT_EQ(cycle_log_files(), 0); // console mode: nothing to reopen
}

} // namespace
} // namespace qlx
