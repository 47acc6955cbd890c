// lastfm_input_plugin_test.cpp — Last.fm radio against a fake web service on loopback:
// the requests it makes, the track's one-shot tag, and every way the service can refuse.
#include "input/lastfm_input_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "input/input_api.h"
#include "input/input_stream.h"
#include "unit/http_test_server.h"
#include "unit/temp_config.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qlx {
namespace {

using test::http_test_server;
using unique_tag = std::unique_ptr<tag, free_with<tag_free>>;

// The space, colon and slashes make the tuning request depend on proper escaping.
constexpr const char *STATION = "lastfm://artist/Foo Bar/similarartists";
constexpr const char *PASSWORD = "secret";
constexpr const char *PASSWORD_MD5 = "5eb65d433a752f20d1da4eb86c784c8a"; // of "secret"

// Compared literally with the request line, so the order of the parameters and the escaping of "us
// er" as us%20er are part of what is tested.
const std::string HANDSHAKE_PATH = std::string("/radio/handshake.php?version=1.1.1&platform=linux"
                                               "&username=us%20er&passwordmd5=") +
                                   PASSWORD_MD5 + "&debug=0&partner=";
// The session "S+1" from the handshake comes back as S%2B1, and the station URI is escaped as one
// value, its slashes becoming %2F.
const std::string ADJUST_PATH = "/radio/adjust.php?session=S%2B1&url="
                                "lastfm%3A%2F%2Fartist%2FFoo%20Bar%2Fsimilarartists&debug=0";
const std::string PLAYLIST_PATH = "/radio/xspf.php?sk=S%2B1&discovery=0&desktop=1.5.1.31879";

// GLib passes a null domain for messages logged without one. The level is ignored, so debug
// messages are collected as well.
void collect(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer text)
{
	*static_cast<std::string *>(text) +=
	        std::string(domain != nullptr ? domain : "") + ": " + message + "\n";
}

// Each test picks its configuration through init() and its URI through open(); the opened flag
// tells TearDown whether a stream is left to close.
class lastfm_input : public ::testing::Test {
protected:
	void SetUp() override
	{
		tag_pool_init();
		// A proxy from the environment could divert the loopback requests away from the fake
		// server.
		unsetenv("http_proxy");
		old_handler = g_log_set_default_handler(collect, &log);
		default_routes();
	}

	// A service that answers every step.
	void default_routes()
	{
		// The plus sign in the session is there to be escaped in later requests. Both lines are
		// needed: a handshake without stream_url is refused.
		server.route(HANDSHAKE_PATH, {.body = "session=S+1\nstream_url=http://s/\n"});
		server.route(ADJUST_PATH, {.body = "response=OK\n"});
		// The location points back at this server, so fetching the track shows up among its
		// requests.
		server.route(PLAYLIST_PATH, {.body = playlist("<location>" + server.url("/track") +
		                                              "</location>")});
		// The track's own station name must not come through: the wrapper's tag is
		// the only one.
		server.route("/track", {.headers = {"Content-Type: audio/mpeg", "icy-name: Inner"},
		                        .body = track});
	}

	void TearDown() override
	{
		// The stream is closed while its plug-in is still initialised. The log handler goes only
		// after the finish calls, since they may still log into the member string, and the tag
		// pool goes last.
		if (opened)
			input_stream_close(&is);
		input_stream_global_finish();
		config_global_finish();
		g_log_set_default_handler(old_handler, nullptr);
		tag_pool_deinit();
	}

	// The second track always has a location, so with an empty argument the test also shows that
	// the plug-in does not move on to it when the first track lacks one.
	static std::string playlist(const std::string &location)
	{
		return "<?xml version=\"1.0\"?><playlist><trackList><track>" + location +
		       "<title>Tom &amp; Jerry &amp;</title><creator>A &amp;lt; B</creator>"
		       "<album>&quot;Live&quot;</album><duration>1500</duration></track>"
		       "<track><location>http://second/</location><title>Second</title></track>"
		       "</trackList></playlist>";
	}

	// The keys are pasted straight into the block, so each must end with a newline.
	void init(const std::string &block_keys = std::string("user \"us er\"\n password \"") +
	                                          PASSWORD + "\"\n")
	{
		// The configuration has to be loaded before the plug-ins are initialised, as that is when
		// they get their blocks.
		test::load_config("input {\n plugin \"lastfm\"\n " + block_keys + " host \"" +
		                  server.url("/") + "\"\n}\n");
		input_stream_global_init();
	}

	bool open(const char *uri = STATION)
	{
		// Kept so that a refused stream is not closed.
		opened = input_stream_open(&is, uri);
		return opened;
	}

	std::vector<std::string> request_lines() const
	{
		std::vector<std::string> lines;
		// Keeps what precedes the first CRLF, so headers do not enter the comparison.
		for (const auto &r : server.requests())
			lines.push_back(r.substr(0, r.find("\r\n")));
		return lines;
	}

	// Larger than the 1024-byte buffer of the reading test, which therefore needs at least five
	// reads.
	const std::string track = std::string(5000, 'm');
	const std::string local_file =
	        std::string(g_getenv("QLX_SOURCE_DIR") != nullptr ? g_getenv("QLX_SOURCE_DIR")
	                                                          : "/etc") +
	        "/README.md";
	http_test_server server;
	input_stream is;
	bool opened = false;
	// The log handler holds this string's address, so it must stay alive until the old handler is
	// restored.
	std::string log;
	GLogFunc old_handler = nullptr;
};

TEST_F(lastfm_input, plays_the_first_track_with_its_tag_once)
{
	init();
	ASSERT_TRUE(open());
	EXPECT_STREQ(is.plugin->name, "lastfm");

	// The caller owns the tag it gets, and unique_tag releases it with tag_free.
	unique_tag t(input_stream_tag(&is));
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(tag_get_value(t.get(), TAG_ITEM_TITLE), "Tom & Jerry &");
	// Decoded twice: "&amp;lt;" becomes "&lt;" and then "<".
	EXPECT_STREQ(tag_get_value(t.get(), TAG_ITEM_ARTIST), "A < B");
	EXPECT_STREQ(tag_get_value(t.get(), TAG_ITEM_ALBUM), "\"Live\"");
	EXPECT_EQ(t->time, 2); // 1500 ms, rounded up
	// The tag is handed out once; a second request gets null although the stream is still open.
	EXPECT_EQ(input_stream_tag(&is), nullptr);

	// The track's own stream, through the wrapper.
	for (int i = 0; i < 20 && !is.ready; ++i)
		ASSERT_GE(input_stream_buffer(&is), 0);
	// Checked after the stream is ready, when the inner stream's headers are in; the wait gives up
	// after 20 rounds.
	EXPECT_STREQ(is.mime, "audio/mpeg");
	std::string got;
	char buffer[1024];
	while (!input_stream_eof(&is)) {
		const size_t n = input_stream_read(&is, buffer, sizeof(buffer));
		got.append(buffer, n);
	}
	EXPECT_EQ(got, track);
	// Still null after the whole body, so the inner icy-name has not surfaced as a second tag.
	EXPECT_EQ(input_stream_tag(&is), nullptr);

	// The exact list also proves that no step is repeated.
	EXPECT_EQ(request_lines(), (std::vector<std::string>{
	                                   "GET " + HANDSHAKE_PATH + " HTTP/1.1",
	                                   "GET " + ADJUST_PATH + " HTTP/1.1",
	                                   "GET " + PLAYLIST_PATH + " HTTP/1.1",
	                                   "GET /track HTTP/1.1",
	                           }));

	// Neither the password nor its digest reached a log line, debug included.
	EXPECT_NE(log.find("GET "), std::string::npos) << log;
	// The check for "GET " before this one keeps the absence checks from passing on an empty log.
	EXPECT_EQ(log.find(PASSWORD_MD5), std::string::npos) << log;
	EXPECT_EQ(log.find(PASSWORD), std::string::npos) << log;
}

TEST_F(lastfm_input, bare_uri_skips_tuning_and_a_32_character_password_is_the_digest)
{
	// The expected handshake is the same as with the plain password, which shows that a
	// 32-character value is sent as it is and not hashed again.
	init(std::string("user \"us er\"\n password \"") + PASSWORD_MD5 + "\"\n");
	ASSERT_TRUE(open("lastfm://"));
	// Waiting for readiness makes sure the track's request has arrived before the requests are
	// counted.
	for (int i = 0; i < 20 && !is.ready; ++i)
		ASSERT_GE(input_stream_buffer(&is), 0);
	const auto lines = request_lines();
	// Handshake, playlist and track: nothing follows the scheme, so the tuning request is left
	// out.
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], "GET " + HANDSHAKE_PATH + " HTTP/1.1");
	EXPECT_EQ(lines[1], "GET " + PLAYLIST_PATH + " HTTP/1.1");
}

TEST_F(lastfm_input, refusals)
{
	// Each case spoils one route and leaves the others answering well, so the refusal comes from
	// that step.
	struct case_ {
		const char *what;
		std::string path;
		test::http_response response;
	} cases[] = {
	        {"handshake fails", HANDSHAKE_PATH, {.status = "HTTP/1.1 403 Forbidden"}},
	        {"session line without newline",
	         HANDSHAKE_PATH,
	         {.body = "stream_url=http://s/\nsession=S+1"}},
	        {"no stream_url", HANDSHAKE_PATH, {.body = "session=S+1\n"}},
	        {"tuning fails", ADJUST_PATH, {.status = "HTTP/1.1 500 Oops"}},
	        {"playlist fails", PLAYLIST_PATH, {.status = "HTTP/1.1 404 Not Found"}},
	        {"no track", PLAYLIST_PATH, {.body = "<playlist><trackList/></playlist>"}},
	        {"no location", PLAYLIST_PATH, {.body = playlist("")}},
	        {"location nothing opens",
	         PLAYLIST_PATH,
	         {.body = playlist("<location>relative/song.mp3</location>")}},
	        // Only remote streams: no local file, no station that starts all over.
	        {"location a local file",
	         PLAYLIST_PATH,
	         {.body = playlist("<location>" + local_file + "</location>")}},
	        {"location another station",
	         PLAYLIST_PATH,
	         {.body = playlist("<location>lastfm://</location>")}},
	        {"handshake stalls mid-document",
	         HANDSHAKE_PATH,
	         {.body = "session=S+1\nstream_url=http://s/\n", .stall_after = 5}},
	};
	// Once for all cases. The last case spoils the handshake again after others got past it, so
	// every open has to start with a new handshake.
	init();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		server.route(c.path, c.response);
		EXPECT_FALSE(open());
		// If a case opens against expectation, the failure is recorded and the stream closed, so
		// the next case starts with nothing open.
		if (opened)
			input_stream_close(&is);
		opened = false;
		// Puts back every good answer, including the one just spoilt.
		default_routes();
	}
	EXPECT_EQ(log.find(PASSWORD_MD5), std::string::npos) << log;
}

TEST_F(lastfm_input, disabled_without_user_and_password)
{
	// One key is missing in each round; either alone must leave the plug-in unable to open.
	for (const char *keys : {"user \"us er\"\n", "password \"x\"\n"}) {
		SCOPED_TRACE(keys);
		init(keys);
		EXPECT_FALSE(open());
		// Both are undone here so that the next round's init() starts from a fresh configuration;
		// TearDown repeats them without harm.
		input_stream_global_finish();
		config_global_finish();
	}
	// The refusals come before any network traffic, not from a failed handshake.
	EXPECT_TRUE(server.requests().empty());
}

TEST(lastfm, element_text_and_entities)
{
	// "titles" must not match "title", attributes in the opening tag are skipped, inner markup is
	// returned as it stands, a missing end tag means not found, and the first of several elements
	// wins.
	struct case_ {
		const char *xml;
		const char *name;
		const char *text; // nullptr: not found
	} elements[] = {
	        {"<a><title>T</title></a>", "title", "T"},
	        {"<titles>x</titles><title>T</title>", "title", "T"},
	        {"<track id=\"1\"><x/></track>", "track", "<x/>"},
	        {"<title>open only", "title", nullptr},
	        {"<t>1</t><t>2</t>", "t", "1"},
	        {"", "t", nullptr},
	};
	for (const auto &c : elements) {
		SCOPED_TRACE(c.xml);
		// A view does not own its characters; the documents here are literals, which outlive it.
		std::string_view text;
		const bool found = lastfm_find_element(c.xml, c.name, &text);
		EXPECT_EQ(found, c.text != nullptr);
		if (found) {
			EXPECT_EQ(text, c.text);
		}
	}

	// Input and expected text. "&amp;lt;" yields "<" because the ampersand is decoded first and
	// completes a new entity; unknown entities and a bare ampersand are kept.
	const char *entities[][2] = {
	        {"Tom &amp; Jerry", "Tom & Jerry"},
	        {"ends &amp;", "ends &"},
	        {"&amp;lt;", "<"},
	        {"&quot;&apos;&gt;&lt;", "\"'><"},
	        {"&unknown; & plain", "&unknown; & plain"},
	};
	for (const auto &e : entities)
		EXPECT_EQ(lastfm_decode_entities(e[0]), e[1]) << e[0];
}

} // namespace
} // namespace qlx
