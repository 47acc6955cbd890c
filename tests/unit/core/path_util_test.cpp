// Tests of parsePath: absolute paths, "~" with and without the "user" setting,
// "~name", and the warnings of what cannot be expanded.
#include "core/path_util.h"

#include "core/conf.h"
#include "core/free_with.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qlx {
namespace {

// Checks path expansion with a HOME that differs from the home in the password database, so a
// result tells which source was used. The fixture redirects HOME and the default log handler, then
// initialises the configuration; a test may add a "user" setting before it parses. Warnings land
// in log_messages for comparison, and both redirections are undone after each test.
struct logged {
	std::string domain; // "" for none
	GLogLevelFlags level;
	std::string message;
};

std::vector<logged> log_messages;

std::string dump_log()
{
	std::string text;
	for (const logged &m : log_messages)
		text += "[" + m.domain + "] " + m.message + "\n";
	return text;
}

void capture_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
	// The mask drops the recursion and fatal flags, so the level compares equal to a plain
	// G_LOG_LEVEL_WARNING; a std::string cannot be built from a null domain.
	log_messages.push_back({domain != nullptr ? domain : "",
				GLogLevelFlags(level & G_LOG_LEVEL_MASK), message});
}

class parse_path : public ::testing::Test {
protected:
	void SetUp() override
	{
		log_messages.clear();
		old_handler = g_log_set_default_handler(capture_log, nullptr);

		// saved_home stays empty when HOME is unset, so TearDown can unset it again instead of
		// setting it to "".
		if (const char *home = getenv("HOME"))
			saved_home = home;
		tmp_dir.reset(g_dir_make_tmp("qlx-path-XXXXXX", nullptr));
		ASSERT_NE(tmp_dir, nullptr);
		fake_home = std::string(tmp_dir.get()) + "/home";
		setenv("HOME", fake_home.c_str(), 1);

		const struct passwd *pw = getpwuid(geteuid());
		ASSERT_NE(pw, nullptr) << "the current user needs a password entry";
		// Copied at once, since getpwuid returns storage that a later lookup may overwrite.
		user_name = pw->pw_name;
		user_home = pw->pw_dir;
		// Were the two homes equal, no test could tell HOME from the password entry.
		ASSERT_NE(user_home, fake_home);

		config_global_init();
	}

	void TearDown() override
	{
		config_global_finish();
		if (saved_home)
			setenv("HOME", saved_home->c_str(), 1);
		else
			unsetenv("HOME");
		// The configuration file goes first, as g_rmdir removes only an empty directory.
		if (!config_path.empty())
			g_unlink(config_path.c_str());
		g_rmdir(tmp_dir.get());
		g_log_set_default_handler(old_handler, nullptr);
	}

	// Reads a configuration that sets "user".
	void configure_user(const std::string &name)
	{
		config_path = std::string(tmp_dir.get()) + "/qlx.conf";
		const std::string text = "user \"" + name + "\"\n";
		ASSERT_TRUE(g_file_set_contents(config_path.c_str(), text.c_str(), -1, nullptr));
		GError *error = nullptr;
		ASSERT_TRUE(config_read_file(config_path.c_str(), &error))
			<< (error != nullptr ? error->message : "");
		log_messages.clear(); // what reading the file logged is not under test
	}

	static std::optional<std::string> parse(const char *path)
	{
		// Takes ownership of the returned string; a refusal becomes nullopt, distinct from an
		// empty path.
		unique_gchar result(parsePath(path));
		if (result == nullptr)
			return std::nullopt;
		return std::string(result.get());
	}

	static void expect_one_warning(const std::string &message)
	{
		// ASSERT stops here on a wrong count, before element 0 is read from a possibly empty
		// vector.
		ASSERT_EQ(log_messages.size(), 1u) << dump_log();
		EXPECT_EQ(log_messages[0].domain, "");
		EXPECT_EQ(log_messages[0].level, G_LOG_LEVEL_WARNING);
		EXPECT_EQ(log_messages[0].message, message);
	}

	GLogFunc old_handler = nullptr;
	std::optional<std::string> saved_home;
	unique_gchar tmp_dir;
	std::string config_path, fake_home, user_name, user_home;
};

TEST_F(parse_path, expands_without_user_setting)
{
	// Named variables keep the text alive, because the table stores only their c_str() pointers.
	const std::string by_name = "~" + user_name;
	const std::string by_name_slash = by_name + "/music/a b";
	const struct {
		const char *path;
		std::string expected;
	} cases[] = {
		{"/srv/music", "/srv/music"},
		{"/", "/"},
		{"~", fake_home},
		{"~/", fake_home + "/"},
		{"~/music/x.mp3", fake_home + "/music/x.mp3"},
		{by_name.c_str(), user_home},
		{by_name_slash.c_str(), user_home + "/music/a b"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(parse(c.path), c.expected) << c.path;
	EXPECT_TRUE(log_messages.empty()) << dump_log();
}

TEST_F(parse_path, current_user_home_falls_back_to_password_database)
{
	unsetenv("HOME");
	EXPECT_EQ(parse("~/music"), user_home + "/music");
}

TEST_F(parse_path, user_setting_decides_whose_home_tilde_is)
{
	// HOME still names the fake home, so the results show the setting taking precedence.
	configure_user(user_name);
	EXPECT_EQ(parse("~/music"), user_home + "/music");
	EXPECT_EQ(parse("~"), user_home);
	EXPECT_TRUE(log_messages.empty()) << dump_log();
}

TEST_F(parse_path, unknown_configured_user)
{
	configure_user("qlx-no-such-user");
	// HOME is set, yet it is no fallback for an unknown configured user.
	EXPECT_EQ(parse("~/music"), std::nullopt);
	expect_one_warning("no such user qlx-no-such-user");
}

TEST_F(parse_path, unknown_named_user)
{
	EXPECT_EQ(parse("~qlx-no-such-user/music"), std::nullopt);
	expect_one_warning("user \"qlx-no-such-user\" not found");
}

TEST_F(parse_path, relative_path_is_refused)
{
	EXPECT_EQ(parse("music"), std::nullopt);
	expect_one_warning("\"music\" is not an absolute path");

	// Cleared because the helper expects exactly one message.
	log_messages.clear();
	EXPECT_EQ(parse(""), std::nullopt);
	expect_one_warning("\"\" is not an absolute path");
}

} // namespace
} // namespace qlx
