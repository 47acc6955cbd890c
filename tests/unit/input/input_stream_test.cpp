// input_stream_test.cpp — the plug-in list: configuration, enabling, open order and
// dispatch, with fake plug-ins.
#include "input/input_stream.h"

#include "core/conf.h"
#include "input/input_api.h"
#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qlx {
namespace {

// What the fakes saw, in order.
std::vector<std::string> calls;

// Each fake accepts URIs that begin with its name and a colon.
bool fake_accepts(const char *name, const char *uri)
{
	// Logged before the URI is looked at, so a refusal leaves a trace too and the tests can check
	// the order of attempts.
	calls.push_back(std::string(name) + ".open");
	const size_t n = strlen(name);
	// Once the first n characters match, uri[n] is at worst the terminator, so the index stays in
	// bounds. "alpha" alone is refused, and so is "alphabet:x", whose uri[5] is 'b'.
	return strncmp(uri, name, n) == 0 && uri[n] == ':';
}

// Never short and never failing: it fills the whole buffer and moves offset by the same amount.
size_t fake_read(input_stream *is, void *ptr, size_t size)
{
	memset(ptr, 'x', size);
	is->offset += static_cast<input_offset>(size);
	return size;
}

bool fake_eof(input_stream *)
{
	return false;
}

// Shared by all three fakes, so the entry does not tell whose stream was closed. It leaves mime
// alone; clearing that is up to input_stream_close().
void fake_close(input_stream *)
{
	calls.push_back("close");
}

// "alpha": init that reports its "value" key, finish, and an open that accepts
// "alpha:" URIs and sets mime.
extern const input_plugin alpha_plugin;

bool alpha_init(const config_param *param)
{
	// With no block for alpha the default applies and the entry reads "alpha.init none".
	calls.push_back(std::string("alpha.init ") +
	                config_get_block_string(param, "value", "none"));
	return true;
}

void alpha_finish()
{
	calls.push_back("alpha.finish");
}

bool alpha_open(input_stream *is, const char *uri)
{
	if (!fake_accepts("alpha", uri))
		return false;
	is->plugin = &alpha_plugin;
	is->mime = g_strdup("audio/x-alpha");
	is->ready = true;
	return true;
}

// tag, buffer and seek stay null here, which lets a test ask for operations that a plug-in lacks.
const input_plugin alpha_plugin = {
        .name = "alpha",
        .init = alpha_init,
        .finish = alpha_finish,
        .open = alpha_open,
        .close = fake_close,
        .read = fake_read,
        .eof = fake_eof,
};

// "broken": its init fails, so it must never be offered a URI nor finished.
bool broken_init(const config_param *)
{
	// Logged before failing, so an init that ran and failed can be told from one skipped by
	// enabled "no".
	calls.push_back("broken.init");
	return false;
}

void broken_finish()
{
	calls.push_back("broken.finish");
}

// Accepts everything: as the first in the list it would win any URI it was wrongly offered.
bool broken_open(input_stream *, const char *)
{
	calls.push_back("broken.open");
	return true;
}

const input_plugin broken_plugin = {
        .name = "broken",
        .init = broken_init,
        .finish = broken_finish,
        .open = broken_open,
        .close = fake_close,
        .read = fake_read,
        .eof = fake_eof,
};

// "greedy": no init; refuses "alpha:" URIs after scribbling on the stream (as a
// refusing plug-in may), accepts every other URI with a tag, buffer and seek.
extern const input_plugin greedy_plugin;
// Only the address counts, as a non-null pointer that tests can recognise.
int greedy_tag_marker;

bool greedy_open(input_stream *is, const char *uri)
{
	calls.push_back("greedy.open");
	// These marks are set before the URI is checked, so a refusal leaves plugin, data and error 42
	// behind for the next plug-in's open.
	is->plugin = &greedy_plugin;
	is->data = &greedy_tag_marker;
	is->error = 42;
	if (strncmp(uri, "alpha:", 6) == 0)
		return false;
	is->error = 0;
	is->seekable = true;
	return true;
}

struct tag *greedy_tag(input_stream *)
{
	// The result is only compared as a pointer; dereferencing it would be invalid, since no tag
	// lives there.
	return reinterpret_cast<struct tag *>(&greedy_tag_marker);
}

int greedy_buffer(input_stream *)
{
	return 7;
}

// Ignores whence and takes the offset as absolute.
bool greedy_seek(input_stream *is, input_offset offset, int)
{
	is->offset = offset;
	return true;
}

const input_plugin greedy_plugin = {
        .name = "greedy",
        .open = greedy_open,
        .close = fake_close,
        .tag = greedy_tag,
        .buffer = greedy_buffer,
        .read = fake_read,
        .eof = fake_eof,
        .seek = greedy_seek,
};

// The order matters: broken comes first so that offering it a URI would show, and greedy precedes
// alpha so that an "alpha:" URI is refused once before it is accepted. The null ends the list.
const input_plugin *const fake_plugins[] = {
        &broken_plugin,
        &greedy_plugin,
        &alpha_plugin,
        nullptr,
};

// Puts the fakes in place but leaves input_stream_global_init() to each test, so that a test can
// load its configuration first.
class input_plugins : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The threadsafe style runs the death test's child by executing the test binary anew
		// instead of continuing in a bare fork.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		input_stream_replace_plugins(fake_plugins);
		calls.clear();
	}

	void TearDown() override
	{
		// Finishing comes before the list is swapped back, so that it reaches the fakes that were
		// initialised. It also runs after tests that finished already or never initialised.
		input_stream_global_finish();
		input_stream_replace_plugins(nullptr);
		config_global_finish();
	}
};

TEST_F(input_plugins, init_in_list_order_skips_failed_and_disabled)
{
	// No configuration is loaded, so every plug-in counts as enabled. greedy has no init and
	// leaves no entry.
	input_stream_global_init();
	EXPECT_EQ(calls, (std::vector<std::string>{"broken.init", "alpha.init none"}));

	calls.clear();
	input_stream_global_finish();
	EXPECT_EQ(calls, (std::vector<std::string>{"alpha.finish"}));
}

TEST_F(input_plugins, first_block_wins_and_enabled_no_skips_init)
{
	// The unknown name in the third block must not stop the initialisation, and the fourth keeps
	// even broken's init from running.
	test::load_config("input {\n plugin \"alpha\"\n value \"first\"\n}\n"
	                  "input {\n plugin \"alpha\"\n value \"second\"\n}\n"
	                  "input {\n plugin \"unknown\"\n}\n"
	                  "input {\n plugin \"broken\"\n enabled \"no\"\n}\n");
	input_stream_global_init();
	EXPECT_EQ(calls, (std::vector<std::string>{"alpha.init first"}));
}

TEST_F(input_plugins, disabled_plugin_is_never_offered_a_uri)
{
	test::load_config("input {\n plugin \"greedy\"\n enabled \"no\"\n}\n");
	input_stream_global_init();
	calls.clear();

	input_stream is;
	EXPECT_FALSE(input_stream_open(&is, "http://example.com/"));
	// greedy would have accepted this URI; with it disabled and broken dropped after its failed
	// init, alpha alone is asked.
	EXPECT_EQ(calls, (std::vector<std::string>{"alpha.open"}));
}

TEST_F(input_plugins, block_without_plugin_is_fatal)
{
	test::load_config("input {\n enabled \"yes\"\n}\n");
	// The fatal exit happens in a child process, so the parent's plug-in list stays uninitialised.
	EXPECT_DEATH(input_stream_global_init(),
	             "input configuration without 'plugin' name in line 1");
}

TEST_F(input_plugins, open_resets_and_takes_first_acceptor)
{
	input_stream_global_init();
	calls.clear();

	// Filled with stale values that alpha_open does not set, apart from ready, so that offset 0
	// and size -1 further down can only come from the reset.
	input_stream is;
	is.ready = true;
	is.offset = 5;
	is.size = 9;
	is.error = 3;
	ASSERT_TRUE(input_stream_open(&is, "alpha:song"));
	// greedy refused first, leaving its marks, which alpha's acceptance overrides
	// where it sets fields; the reset values stand for the rest.
	EXPECT_EQ(calls, (std::vector<std::string>{"greedy.open", "alpha.open"}));
	EXPECT_EQ(is.plugin, &alpha_plugin);
	EXPECT_STREQ(is.mime, "audio/x-alpha");
	EXPECT_EQ(is.offset, 0);
	EXPECT_EQ(is.size, -1);
	EXPECT_FALSE(is.seekable);

	// Operations alpha lacks.
	EXPECT_FALSE(input_stream_seek(&is, 0, 0));
	// A missing operation gives a neutral answer (false, null or 0) instead of a call through a
	// null pointer.
	EXPECT_EQ(input_stream_tag(&is), nullptr);
	EXPECT_EQ(input_stream_buffer(&is), 0);

	char buffer[4];
	EXPECT_EQ(input_stream_read(&is, buffer, sizeof(buffer)), 4u);
	EXPECT_EQ(is.offset, 4);

	input_stream_close(&is);
	EXPECT_EQ(is.mime, nullptr);
	EXPECT_EQ(calls.back(), "close");
}

TEST_F(input_plugins, operations_dispatch_to_the_plugin)
{
	input_stream_global_init();

	input_stream is;
	ASSERT_TRUE(input_stream_open(&is, "http://example.com/"));
	EXPECT_EQ(is.plugin, &greedy_plugin);
	// The third argument reaches greedy_seek, which ignores it, so offset becomes exactly 11.
	EXPECT_TRUE(input_stream_seek(&is, 11, 0));
	EXPECT_EQ(is.offset, 11);
	EXPECT_EQ(input_stream_tag(&is), reinterpret_cast<struct tag *>(&greedy_tag_marker));
	EXPECT_EQ(input_stream_buffer(&is), 7);
	input_stream_close(&is);
}

TEST_F(input_plugins, nothing_accepts_before_init)
{
	input_stream is;
	EXPECT_FALSE(input_stream_open(&is, "alpha:song"));
	// The fakes are installed but not initialised; the empty log shows that no open was even
	// tried.
	EXPECT_TRUE(calls.empty());
}

TEST_F(input_plugins, builtin_list_refuses_relative_paths)
{
	// Null selects the built-in list; the swap has to come before the initialisation, which works
	// on the list then in place.
	input_stream_replace_plugins(nullptr);
	input_stream_global_init();

	input_stream is;
	EXPECT_FALSE(input_stream_open(&is, "music/song.mp3"));
	EXPECT_FALSE(input_stream_open(&is, "nosuchscheme://host/x"));
}

} // namespace
} // namespace qlx
