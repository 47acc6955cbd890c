// curl_input_plugin_test.cpp — HTTP(S) streams against a scripted server on loopback:
// status lines, ICY metadata, rewinding and range requests, proxies, transfer errors,
// stalls, redirects and TLS.
#include "input/curl_input_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "input/icy_metadata.h"
#include "input/input_api.h"
#include "input/input_stream.h"
#include "skip_missing.h"
#include "unit/http_test_server.h"
#include "unit/temp_config.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace qlx {
namespace {

using test::http_response;
using test::http_test_server;
using unique_tag = std::unique_ptr<tag, free_with<tag_free>>;

// Distinct bytes, so that a misplaced offset shows.
std::string pattern(size_t length)
{
	std::string s(length, '\0');
	// The factor 7 alone would repeat every 256 bytes. The i / 251 term breaks that: byte 0 is 0,
	// while byte 256 is 1792 + 1, which truncates to 1.
	for (size_t i = 0; i < length; ++i)
		s[i] = char((i * 7 + i / 251) & 0xff);
	return s;
}

std::string value_of(const tag *t, tag_type type)
{
	// A null tag and a tag without this item both give "(none)", because a std::string must not be
	// built from a null pointer.
	const char *v = t != nullptr ? tag_get_value(t, type) : nullptr;
	return v != nullptr ? v : "(none)";
}

// Every message of every domain while it lives.
class log_capture {
public:
	// GLib keeps this object's address as handler data, so the object has to stay in place until
	// the destructor puts the previous handler back.
	log_capture() { old_ = g_log_set_default_handler(collect, this); }
	~log_capture() { g_log_set_default_handler(old_, nullptr); }
	std::string text;

private:
	static void collect(const gchar *domain, GLogLevelFlags, const gchar *message,
	                    gpointer self)
	{
		// GLib passes a null domain for messages logged without one. Each message becomes one
		// "domain: message" line.
		auto *capture = static_cast<log_capture *>(self);
		capture->text +=
		        std::string(domain != nullptr ? domain : "") + ": " + message + "\n";
	}
	GLogFunc old_;
};

// Tags are interned in the pool.
class icy_metadata_test : public ::testing::Test {
protected:
	void SetUp() override { tag_pool_init(); }
	void TearDown() override { tag_pool_deinit(); }
};

// Each test gets its own server, stream and plug-in set-up, so request counts start at zero. A
// test calls init() first, then routes and opens.
class curl_input : public icy_metadata_test {
protected:
	void SetUp() override
	{
		icy_metadata_test::SetUp();
		// libcurl reads proxy settings from the environment by itself. A proxy from the
		// developer's shell would divert requests from the loopback server, and a no_proxy list
		// could bypass a configured proxy.
		for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
		                         "all_proxy", "no_proxy", "NO_PROXY"})
			unsetenv(name);
	}

	void TearDown() override
	{
		// The stream goes first, while its plug-in is still initialised. The tag pool goes last,
		// after everything that may hold tags.
		if (opened)
			input_stream_close(&is);
		input_stream_global_finish();
		config_global_finish();
		// The CA file is a process-wide setting, so it is reset here to keep one test's authority
		// out of the next.
		input_curl_set_ca_file(nullptr);
		icy_metadata_test::TearDown();
	}

	void init(const std::string &config = "")
	{
		// The configuration has to be loaded before the inputs start, since their start-up takes
		// the "input" blocks and proxy settings from it.
		if (!config.empty())
			test::load_config(config);
		input_stream_global_init();
	}

	// Opens the URL and buffers until the stream is ready; false when either fails.
	bool open(const std::string &url)
	{
		if (!input_stream_open(&is, url.c_str()))
			return false;
		// Set before the wait for readiness, so that TearDown closes the stream even when this
		// method then returns false.
		opened = true;
		// Status and headers arrive during the buffer calls, so ready may turn true only after
		// several of them. The cap of 20 keeps a silent server from hanging the test.
		for (int i = 0; i < 20 && !is.ready; ++i)
			if (input_stream_buffer(&is) < 0)
				return false;
		return is.ready;
	}

	// Reads in pieces of `piece` bytes until the end, at most `limit` bytes.
	std::string read_all(size_t piece = 4096, size_t limit = SIZE_MAX)
	{
		std::string out;
		std::vector<char> buffer(piece);
		while (out.size() < limit) {
			// The request shrinks near the limit so that it is not overshot: with pieces of 4096
			// and a limit of 70000, full reads leave 368 bytes for the last one.
			const size_t n = input_stream_read(&is, buffer.data(),
			                                   std::min(piece, limit - out.size()));
			// A read of 0 bytes alone only means that nothing came in time, so the loop tries
			// again. Against a stalled server the caller must therefore pass a limit that the sent
			// bytes can reach.
			if (n == 0 && input_stream_eof(&is))
				break;
			out.append(buffer.data(), n);
		}
		return out;
	}

	// Lets everything the server has sent arrive in the queue.
	void drain_network()
	{
		// The sleeps add up to at least 100 ms, which gives the server's thread time to send
		// between the buffer calls.
		for (int i = 0; i < 20; ++i) {
			input_stream_buffer(&is);
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}

	http_test_server server;
	input_stream is;
	// True while the stream still has to be closed. A test that closes it itself must set this
	// back to false, or TearDown would close it a second time.
	bool opened = false;
};

TEST_F(curl_input, status_lines_headers_and_bodies)
{
	struct case_ {
		const char *status;
		std::vector<std::string> headers;
		// When false, only the error code is checked, and the expected mime and size below are not
		// used.
		bool ok;
		const char *mime;
		// -1 stands for an unknown length. The padded header gets there with 15 + 45 + 4 = 64
		// characters, while the same length written plainly gives 3000.
		input_offset size;
		bool content_length = true; // the server adds its own
	} cases[] = {
	        {"ICY 200 OK", {"content-type: audio/mpeg"}, true, "audio/mpeg", 3000},
	        {"HTTP/1.0 200 OK", {"Content-Type:   audio/x-flac  "}, true, "audio/x-flac", 3000},
	        // A length whose line reaches 64 bytes is not believed.
	        {"HTTP/1.0 200 OK",
	         {"Content-Length:" + std::string(45, ' ') + "3000"},
	         true,
	         nullptr,
	         -1,
	         false},
	        {"HTTP/1.0 200 OK", {"Content-Length: 3000"}, true, nullptr, 3000, false},
	        {"HTTP/1.1 404 Not Found", {}, false, nullptr, -1},
	        {"HTTP/1.1 500 Oops", {}, false, nullptr, -1},
	};
	init();
	const std::string body = pattern(3000);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		// Replaces the route of the previous case, so every case can use the same path.
		server.route("/s", {.status = c.status,
		                    .headers = c.headers,
		                    .body = body,
		                    .content_length = c.content_length});
		const bool ok = open(server.url("/s"));
		EXPECT_EQ(ok, c.ok);
		if (ok) {
			EXPECT_STREQ(is.mime, c.mime);
			EXPECT_EQ(is.size, c.size);
			// The route leaves ranges off, so no "Accept-Ranges" header is sent and the stream
			// must not claim to be seekable.
			EXPECT_FALSE(is.seekable);
			EXPECT_EQ(read_all(), body);
			EXPECT_EQ(is.offset, 3000);
		} else {
			EXPECT_EQ(is.error, -1);
		}
		input_stream_close(&is);
		opened = false;
	}

	// Every request asked for ICY metadata and named the daemon.
	for (const auto &r : server.requests()) {
		// The line ends on both sides make this match a whole header line and not part of a longer
		// one.
		EXPECT_NE(r.find("\r\nIcy-Metadata: 1\r\n"), std::string::npos) << r;
		EXPECT_NE(r.find("\r\nUser-Agent: Quillo 0.16~git\r\n"), std::string::npos) << r;
	}
}

TEST_F(curl_input, icy_metadata_becomes_name_and_title_tags)
{
	init();
	// That is 32868 bytes: metadata blocks follow audio bytes 8192, 16384, 24576 and 32768, and
	// the last 100 bytes have none after them. The first text has 28 characters, so it takes two
	// 16-byte units with 4 bytes of padding.
	const std::string audio = pattern(8192 * 4 + 100);
	server.route("/radio",
	             {.status = "ICY 200 OK",
	              .headers = {"icy-metaint: 8192", "icy-name: Radio X", "accept-ranges: bytes"},
	              .body = test::icy_interleave(audio, 8192,
	                                           {"StreamTitle='Artist - Song';", "",
	                                            "StreamUrl='x';StreamTitle='Next';"})});
	ASSERT_TRUE(open(server.url("/radio")));
	EXPECT_FALSE(is.seekable); // metadata rules out seeking, "accept-ranges" or not

	// The station name comes from the response header, so this tag exists before any audio is
	// read. The caller owns the returned tag.
	unique_tag first(input_stream_tag(&is));
	EXPECT_EQ(value_of(first.get(), TAG_ITEM_NAME), "Radio X");
	EXPECT_EQ(value_of(first.get(), TAG_ITEM_TITLE), "(none)");
	// A tag is handed out once; until something new arrives the call gives null.
	EXPECT_EQ(input_stream_tag(&is), nullptr);

	// Odd piece sizes put length bytes and texts across reads.
	std::string got = read_all(1000, 8192 + 5);
	// Five bytes past the first 8192 can only be delivered once the block between them has been
	// parsed.
	unique_tag song(input_stream_tag(&is));
	EXPECT_EQ(value_of(song.get(), TAG_ITEM_TITLE), "Artist - Song");
	EXPECT_EQ(value_of(song.get(), TAG_ITEM_NAME), "Radio X");

	// The empty block (length byte 0) changes nothing.
	got += read_all(333, 8192 * 2 - 20);
	// 8197 + 16364 = 24561 audio bytes are now read, which is past the empty block at 16384 but 15
	// short of the third block.
	EXPECT_EQ(input_stream_tag(&is), nullptr);

	// The remaining 8307 bytes cross the third block, with the new title, and then the fourth,
	// which is empty and must not discard the waiting tag.
	got += read_all(7);
	unique_tag next(input_stream_tag(&is));
	EXPECT_EQ(value_of(next.get(), TAG_ITEM_TITLE), "Next");
	EXPECT_EQ(got, audio);
	// Only 32868 bytes have been read, few enough for a stream without metadata to rewind from
	// memory, but with metadata even that is refused.
	EXPECT_FALSE(input_stream_seek(&is, 0, SEEK_SET));
}

TEST_F(icy_metadata_test, tag_text_rules)
{
	struct case_ {
		const char *text;
		const char *title;
	} cases[] = {
	        {"StreamTitle='Artist - Song';", "Artist - Song"},
	        {"StreamTitle='';", nullptr},
	        {"StreamTitle=;", nullptr},
	        {"StreamTitle=bare", "bare"},
	        {"StreamTitle='a=b';", "'a"}, // cut at "=", so the quotes no longer pair
	        {"StreamTitle=''';", "'"},    // outer quotes stripped from three
	        {"StreamTitle=';", "'"},      // one quote is no pair
	        {"StreamUrl='u';StreamTitle='T';", "T"},
	        {"StreamTitle;Other='x'", nullptr},
	        {"", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		unique_tag t(icy_parse_tag(c.text));
		// Text without a usable title still gives a tag, just one without items, so null is not a
		// valid result here.
		ASSERT_NE(t, nullptr);
		const char *title = tag_get_value(t.get(), TAG_ITEM_TITLE);
		EXPECT_STREQ(title, c.title);
		// The count catches stray items, such as one made from StreamUrl.
		EXPECT_EQ(t->num_items, c.title != nullptr ? 1u : 0u);
	}
}

TEST_F(icy_metadata_test, byte_at_a_time_and_reset)
{
	// The wire holds "abcd", a length byte 1, the 16-byte text, "efgh" and a length byte 0, 26
	// bytes in all.
	const std::string wire = test::icy_interleave("abcdefgh", 4, {"StreamTitle='T';"});
	icy_metadata im;
	icy_start(&im, 4);
	std::string audio;
	for (size_t i = 0; i < wire.size();) {
		// icy_data() counts the byte as audio and returns 1, or returns 0 when metadata is due.
		// The same byte then goes to icy_meta(), which returns how much it consumed.
		if (icy_data(&im, 1) == 1)
			audio.push_back(wire[i++]);
		else
			i += icy_meta(&im, wire.data() + i, 1);
	}
	EXPECT_EQ(audio, "abcdefgh");
	unique_tag t(icy_tag(&im));
	EXPECT_STREQ(tag_get_value(t.get(), TAG_ITEM_TITLE), "T");

	// A reset in the middle of a block starts over with audio.
	EXPECT_EQ(icy_data(&im, 10), 4u);
	// The length byte 2 announces 32 bytes of text, of which only two are supplied, so the parser
	// is left inside the block.
	EXPECT_EQ(icy_meta(&im, "\x02xx", 3), 3u);
	icy_reset(&im);
	EXPECT_EQ(icy_data(&im, 10), 4u);
	// The earlier tag was already taken and the unfinished block was dropped, so nothing is
	// waiting.
	EXPECT_EQ(icy_tag(&im), nullptr);
	icy_deinit(&im);
}

TEST_F(curl_input, rewind_within_the_first_64_kib_needs_no_request)
{
	init();
	const std::string body = pattern(200000);
	for (const bool ranges : {false, true}) {
		SCOPED_TRACE(ranges ? "accept-ranges" : "no ranges");
		server.route("/f", {.body = body, .ranges = ranges});
		const size_t before = server.requests().size();
		ASSERT_TRUE(open(server.url("/f")));
		// Seekable reflects range support alone, although the early rewind below works in both
		// rounds.
		EXPECT_EQ(is.seekable, ranges);

		EXPECT_EQ(read_all(1000, 1000), body.substr(0, 1000));
		ASSERT_TRUE(input_stream_seek(&is, 0, SEEK_SET));
		EXPECT_EQ(is.offset, 0);
		// Reading 70000 bytes replays the first 1000 and goes 4464 past the 65536 that can be
		// rewound from memory.
		EXPECT_EQ(read_all(4096, 70000), body.substr(0, 70000));
		EXPECT_EQ(server.requests().size(), before + 1);

		// Past 64 KiB only a new request can rewind, and only where ranges are served.
		EXPECT_EQ(input_stream_seek(&is, 0, SEEK_SET), ranges);
		if (ranges) {
			EXPECT_EQ(read_all(), body);
			EXPECT_EQ(server.requests().size(), before + 2);
			// A restart at offset 0 asks for the whole file, so it carries no Range header.
			EXPECT_EQ(server.requests().back().find("Range:"), std::string::npos);
		}
		input_stream_close(&is);
		opened = false;
	}
}

TEST_F(curl_input, forward_seek_within_the_queue_needs_no_request)
{
	init();
	const std::string body = pattern(30000);
	server.route("/f", {.body = body, .ranges = true});
	ASSERT_TRUE(open(server.url("/f")));
	EXPECT_EQ(read_all(100, 100), body.substr(0, 100));
	// The whole 30000-byte body has to be queued before the seek; otherwise the target might lie
	// beyond the received data and cost a second request.
	drain_network();

	ASSERT_TRUE(input_stream_seek(&is, 25000, SEEK_SET));
	EXPECT_EQ(is.offset, 25000);
	// Relative to the position just set: 25000 + 1000 = 26000, which leaves 4000 bytes to read.
	ASSERT_TRUE(input_stream_seek(&is, 1000, SEEK_CUR));
	EXPECT_EQ(read_all(), body.substr(26000));
	EXPECT_EQ(server.requests().size(), 1u);
	EXPECT_TRUE(input_stream_eof(&is));
}

TEST_F(curl_input, seek_to_the_size_ends_the_stream_without_a_request)
{
	init();
	// The header promises 500000 bytes but the server holds after 20000, so the end can only be
	// reached by the seek and not by reading on.
	server.route("/f", {.body = pattern(500000), .ranges = true, .stall_after = 20000});
	ASSERT_TRUE(open(server.url("/f")));
	ASSERT_EQ(is.size, 500000);

	ASSERT_TRUE(input_stream_seek(&is, 0, SEEK_END));
	EXPECT_EQ(is.offset, 500000);
	EXPECT_TRUE(input_stream_eof(&is));
	char c;
	EXPECT_EQ(input_stream_read(&is, &c, 1), 0u);
	EXPECT_EQ(server.requests().size(), 1u);
	EXPECT_FALSE(input_stream_seek(&is, -1, SEEK_SET));
}

TEST_F(curl_input, range_request_adds_its_start_to_the_content_length)
{
	init();
	const std::string body = pattern(6000);
	server.route("/f", {.body = body, .ranges = true, .stall_after = 500});
	ASSERT_TRUE(open(server.url("/f")));
	EXPECT_EQ(read_all(100, 100), body.substr(0, 100));
	// Only 500 bytes were sent at first, so offset 1000 needs a new request. The release stays in
	// force for later responses too; without it the ranged reply would also stop after 500 bytes.
	server.release();

	ASSERT_TRUE(input_stream_seek(&is, 1000, SEEK_SET));
	EXPECT_EQ(is.offset, 1000);
	EXPECT_EQ(read_all(10, 10), body.substr(1000, 10));
	// The ranged reply has a Content-Length of 5000, the rest of the file. Adding the start of
	// 1000 restores the full size.
	EXPECT_EQ(is.size, 6000);
	EXPECT_EQ(read_all(), body.substr(1010));

	const auto requests = server.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_NE(requests[1].find("\r\nRange: bytes=1000-\r\n"), std::string::npos) << requests[1];
}

TEST_F(curl_input, proxy_settings_and_credentials)
{
	const std::string proxy = "127.0.0.1";
	const std::string port = std::to_string(server.port());
	const std::string base64_user_colon = "dXNlcjo=";        // "user:"
	const std::string base64_user_pass = "dXNlcjpzM2NyM3Q="; // "user:s3cr3t"
	struct case_ {
		std::string config;
		std::string authorization; // expected header value, empty for none
	} cases[] = {
	        // In the block, a user without a password sends nothing.
	        {"input {\n plugin \"curl\"\n proxy \"" + proxy + "\"\n proxy_port \"" + port +
	                 "\"\n proxy_user \"user\"\n}\n",
	         ""},
	        {"input {\n plugin \"curl\"\n proxy \"" + proxy + "\"\n proxy_port \"" + port +
	                 "\"\n proxy_user \"user\"\n proxy_password \"s3cr3t\"\n}\n",
	         "Basic " + base64_user_pass},
	        // At the top level the password defaults to "".
	        {"http_proxy_host \"" + proxy + "\"\nhttp_proxy_port \"" + port +
	                 "\"\nhttp_proxy_user \"user\"\n",
	         "Basic " + base64_user_colon},
	        // A block without "proxy" takes all four from the top level.
	        {"http_proxy_host \"" + proxy + "\"\nhttp_proxy_port \"" + port +
	                 "\"\nhttp_proxy_user \"user\"\nhttp_proxy_password \"s3cr3t\"\n"
	                 "input {\n plugin \"curl\"\n proxy_user \"other\"\n}\n",
	         "Basic " + base64_user_pass},
	};

	// The server strips scheme and host from a proxied request's target, so the route holds only
	// path and query.
	server.route("/via-proxy?token=t0k3n", {.body = "proxied"});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		// The proxy settings are taken up at start-up, so each case starts the inputs anew and
		// shuts them down at its end.
		init(c.config);
		const size_t before = server.requests().size();
		log_capture log;
		// Names under .invalid are reserved and do not resolve, so the open can only succeed
		// through the proxy.
		ASSERT_TRUE(open("http://stream.invalid/via-proxy?token=t0k3n"));
		EXPECT_EQ(read_all(), "proxied");
		input_stream_close(&is);
		opened = false;

		const auto requests = server.requests();
		ASSERT_EQ(requests.size(), before + 1);
		const std::string &r = requests.back();
		// rfind() with position 0 tests for a prefix. A request to a proxy carries the absolute
		// URL, not just the path.
		EXPECT_EQ(r.rfind("GET http://stream.invalid/via-proxy?token=t0k3n ", 0), 0u) << r;
		const size_t h = r.find("\r\nProxy-Authorization: ");
		if (c.authorization.empty())
			EXPECT_EQ(h, std::string::npos) << r;
		else
			EXPECT_NE(r.find("\r\nProxy-Authorization: " + c.authorization + "\r\n"),
			          std::string::npos)
			        << r;

		// The request was logged, without the secrets of the proxy and the URL.
		EXPECT_NE(log.text.find("GET http://stream.invalid/via-proxy?"), std::string::npos)
		        << log.text;
		EXPECT_EQ(log.text.find("s3cr3t"), std::string::npos) << log.text;
		EXPECT_EQ(log.text.find("t0k3n"), std::string::npos) << log.text;

		input_stream_global_finish();
		config_global_finish();
	}
}

TEST_F(curl_input, transfer_error_mid_stream_ends_the_stream)
{
	init();
	const std::string body = pattern(100000);
	// Paced, so that the stream is under way when the server hangs up.
	server.route("/broken", {.body = body, .close_after = 30000, .bytes_per_second = 200000});
	ASSERT_TRUE(open(server.url("/broken")));
	// At 200000 bytes per second the server sends 10000 bytes every 50 ms, so three pieces go out
	// before it hangs up. What arrived before the error must still be delivered.
	EXPECT_EQ(read_all(), body.substr(0, 30000));
	EXPECT_TRUE(input_stream_eof(&is));
	// The end of the stream looks the same as after a full transfer; only the error code tells
	// that the promised 100000 bytes did not come.
	EXPECT_EQ(is.error, -1);
}

TEST_F(curl_input, stalled_server_returns_reads_within_the_bound)
{
	init();
	const std::string body = pattern(5000);
	server.route("/stall", {.body = body, .stall_after = 1000});
	ASSERT_TRUE(open(server.url("/stall")));
	// The limit equals what the server sends before it holds; asking for more would keep
	// read_all() looping.
	EXPECT_EQ(read_all(4096, 1000), body.substr(0, 1000));

	// A read with nothing coming gives up after about a second (the bound is 1 s; a
	// loaded machine gets slack), so the decoder thread can look at its commands.
	char buffer[100];
	// The second round shows that a timed-out wait leaves the stream usable and still waiting.
	for (int i = 0; i < 2; ++i) {
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(input_stream_read(&is, buffer, sizeof(buffer)), 0u);
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
		EXPECT_FALSE(input_stream_eof(&is));
		const auto buffer_start = std::chrono::steady_clock::now();
		EXPECT_EQ(input_stream_buffer(&is), 0);
		EXPECT_LT(std::chrono::steady_clock::now() - buffer_start, std::chrono::seconds(5));
	}

	server.release();
	// The earlier timeouts lost nothing: the other 4000 bytes follow on the same stream.
	EXPECT_EQ(read_all(), body.substr(1000));
}

TEST_F(curl_input, redirects_only_to_http)
{
	char *path = nullptr;
	const int fd = g_file_open_tmp("qlx-secret-XXXXXX", &path, nullptr);
	ASSERT_GE(fd, 0);
	// Takes over the path that GLib allocated; it stays valid until the unlink at the end of the
	// test.
	const unique_gchar owned(path);
	// The file really exists and is readable, so a refusal cannot be put down to a missing target.
	ASSERT_EQ(write(fd, "SECRET", 6), 6);
	close(fd);

	init();
	const std::string body = pattern(1000);
	server.route("/target", {.body = body});
	server.route("/moved", {.status = "HTTP/1.1 301 Moved Permanently",
	                        .headers = {"Location: /target", "Content-Type: text/html"},
	                        .body = "elsewhere"});
	server.route("/to-file", {.status = "HTTP/1.1 302 Found",
	                          .headers = {std::string("Location: file://") + path},
	                          .body = "x"});

	// A redirect's own headers do not describe the stream.
	ASSERT_TRUE(open(server.url("/moved")));
	// The redirect sent "text/html" and a 9-byte body, while the target sends no type and 1000
	// bytes. Only the target's values may remain.
	EXPECT_EQ(is.mime, nullptr);
	EXPECT_EQ(is.size, 1000);
	EXPECT_EQ(read_all(), body);
	input_stream_close(&is);
	opened = false;

	EXPECT_FALSE(open(server.url("/to-file")));
	EXPECT_EQ(is.error, -1);
	// open() can return false after the stream was opened but failed to become ready. Whatever it
	// still delivers must not come from the file.
	if (opened) {
		EXPECT_EQ(read_all().find("SECRET"), std::string::npos);
	}
	unlink(path);
}

TEST_F(curl_input, disabled_by_its_block)
{
	init("input {\n plugin \"curl\"\n enabled \"no\"\n}\n");
	server.route("/s", {.body = "x"});
	EXPECT_FALSE(input_stream_open(&is, server.url("/s").c_str()));
	// The refusal has to happen before any connection is made, not after a failed transfer.
	EXPECT_TRUE(server.requests().empty());
}

// A TLS server from openssl answering with files that hold whole HTTP responses.
class tls_server {
public:
	explicit tls_server(const std::string &dir) : dir_(dir) {}
	~tls_server()
	{
		// Without a child pid_ is -1, and kill() with -1 would signal every process the user may
		// signal.
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			// Collects the exit status, so that no zombie process is left behind.
			waitpid(pid_, nullptr, 0);
		}
		if (out_ != nullptr)
			fclose(out_);
	}

	// Starts it; the port, or 0 when it could not start.
	unsigned start(const std::string &cert, const std::string &key)
	{
		int fds[2];
		if (pipe(fds) != 0)
			return 0;
		pid_ = fork();
		if (pid_ == 0) {
			// The server's standard output goes into the pipe, where the parent looks for the
			// port.
			dup2(fds[1], 1);
			close(fds[0]);
			// With -HTTP, openssl serves files relative to its working directory. The certificate
			// and key paths are opened after this change, so they must be absolute.
			if (chdir(dir_.c_str()) != 0)
				_exit(127);
			// Port 0 lets the system choose a free port, which the server then prints in its
			// ACCEPT line.
			execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
			       cert.c_str(), "-key", key.c_str(), "-HTTP", nullptr);
			// Reached only when exec failed. _exit() skips the exit handlers and stdio buffers
			// that the child copied from the test process.
			_exit(127);
		}
		// The parent must drop its copy of the write end, or fgets() would wait forever instead of
		// seeing the end when openssl fails to start.
		close(fds[1]);
		out_ = fdopen(fds[0], "r");
		char line[256];
		while (fgets(line, sizeof(line), out_) != nullptr) {
			unsigned port;
			if (sscanf(line, "ACCEPT 127.0.0.1:%u", &port) == 1)
				return port;
		}
		return 0;
	}

private:
	std::string dir_;
	pid_t pid_ = -1;
	// Kept open as long as the server runs, since writing to a pipe without a reader would end it
	// with SIGPIPE.
	FILE *out_ = nullptr;
};

TEST_F(curl_input, https_verifies_the_server_certificate)
{
	const char *fixtures = getenv("QLX_FIXTURES");
	const std::string tls = std::string(fixtures != nullptr ? fixtures : "") + "/tls";
	if (fixtures == nullptr || access((tls + "/server.crt").c_str(), R_OK) != 0)
		QLX_SKIP_MISSING() << "no TLS fixtures";

	const unique_gchar dir(g_dir_make_tmp("qlx-tls-XXXXXX", nullptr));
	const std::string body = pattern(20000);
	const std::string response =
	        "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
	        std::to_string(body.size()) + "\r\n\r\n" + body;
	// The length is passed explicitly because the body contains zero bytes, the first one right at
	// its start.
	ASSERT_TRUE(g_file_set_contents((std::string(dir.get()) + "/song").c_str(), response.data(),
	                                gssize(response.size()), nullptr));

	tls_server tls_server(dir.get());
	const unsigned port = tls_server.start(tls + "/server.crt", tls + "/server.key");
	if (port == 0)
		QLX_SKIP_MISSING() << "openssl s_server did not start";
	const std::string url = "https://localhost:" + std::to_string(port) + "/song";

	init();
	// The system's store does not know the test's authority: refused.
	EXPECT_FALSE(open(url));
	EXPECT_EQ(is.error, -1);
	if (opened) {
		input_stream_close(&is);
		opened = false;
	}

	// Applies to the next open without a new init(). The same URL and server now succeed, so the
	// refusal above was due to the unknown authority.
	input_curl_set_ca_file((tls + "/ca.crt").c_str());
	ASSERT_TRUE(open(url));
	EXPECT_STREQ(is.mime, "audio/mpeg");
	EXPECT_EQ(read_all(), body);

	unlink((std::string(dir.get()) + "/song").c_str());
	rmdir(dir.get());
}

} // namespace
} // namespace qlx
