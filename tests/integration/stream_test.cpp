// stream_test.cpp — internet radio end to end: the real daemon plays streams from a
// scripted HTTP server on loopback, an ICY station with changing titles, a FLAC stream
// that reaches the emulated chip bit for bit, and a queue of two stations.
#include "integration/harness.h"
#include "skip_missing.h"
#include "unit/http_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace qlx::test;

namespace {

using fields = status_map;

// An MP3 at 128 kbit/s carries 16000 bytes a second: a title a second.
constexpr size_t METAINT = 16000;

class stream_playback : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *fixtures = getenv("QLX_FIXTURES");
		if (fixtures == nullptr)
			QLX_SKIP_MISSING() << "QLX_FIXTURES is not set";
		dir = std::string(fixtures) + "/stream";
		mp3 = read_file(dir + "/station.mp3");
		if (mp3.empty())
			QLX_SKIP_MISSING() << "no stream fixtures in " << dir;

		std::string output;
		if (!configure_output(&output))
			GTEST_SKIP() << output;
		const auto conf = d.write_config(d.listener() + output);
		ASSERT_TRUE(d.start({"--no-daemon", "--stdout", "--verbose", conf}));
		ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
		ASSERT_TRUE(c.connect_tcp(d.port()));
		ASSERT_TRUE(waiter.connect_tcp(d.port()));
	}

	virtual bool configure_output(std::string *block)
	{
		*block = "audio_output {\n\ttype \"null\"\n\tname \"nowhere\"\n}\n";
		return true;
	}

	void TearDown() override
	{
		if (!d.running())
			return;
		c.close();
		waiter.close();
		d.send_signal(SIGTERM);
		const auto r = d.wait_exit();
		EXPECT_TRUE(r.exited_with(0)) << r.err;
	}

	// A station sending at 1.5 times real-time speed, as a server's burst at connect
	// would, with one title a second.
	void station(const std::string &path, const std::string &name,
	             const std::vector<std::string> &titles)
	{
		std::vector<std::string> blocks;
		for (const auto &t : titles)
			blocks.push_back("StreamTitle='" + t + "';");
		server.route(path, {.status = "ICY 200 OK",
		                    .headers = {"Content-Type: audio/mpeg", "icy-name: " + name,
		                                "icy-metaint: " + std::to_string(METAINT)},
		                    .body = icy_interleave(mp3, METAINT, blocks),
		                    .content_length = false,
		                    .bytes_per_second = 24000});
	}

	fields status() { return parse(c.command("status").value_or("")); }
	fields currentsong() { return parse(c.command("currentsong").value_or("")); }

	// Polls until `pred` holds for the command's fields; false after a bound.
	template <typename Pred>
	bool wait_for(const char *command, Pred pred,
	              std::chrono::seconds bound = std::chrono::seconds(15))
	{
		const auto deadline = std::chrono::steady_clock::now() + bound;
		do {
			last = parse(c.command(command).value_or(""));
			if (pred(last))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		} while (std::chrono::steady_clock::now() < deadline);
		return false;
	}

	http_test_server server;
	daemon_process d;
	line_client c, waiter;
	std::string dir, mp3;
	fields last;
};

TEST_F(stream_playback, icy_station_shows_its_name_and_changing_titles_then_stops)
{
	station("/radio", "Loopback FM", {"One", "Two", "Three"});
	ASSERT_TRUE(waiter.send_raw("idle player\n"));
	EXPECT_EQ(c.command("add " + server.url("/radio")), "OK\n");
	EXPECT_EQ(c.command("play"), "OK\n");
	EXPECT_EQ(waiter.read_response(), "changed: player\nOK\n");

	// Every title in turn, with the station's name beside it; each change wakes the
	// clients that wait for the queue.
	for (const char *title : {"One", "Two", "Three"}) {
		SCOPED_TRACE(title);
		ASSERT_TRUE(waiter.send_raw("idle playlist\n"));
		EXPECT_EQ(waiter.read_response(), "changed: playlist\nOK\n");
		EXPECT_TRUE(wait_for("currentsong", [&](const fields &f) {
			return f.count("Title") != 0 && f.at("Title") == title;
		})) << d.err();
		EXPECT_EQ(last["Name"], "Loopback FM");
		EXPECT_EQ(last["file"], server.url("/radio"));
	}
	EXPECT_EQ(status()["state"], "play");

	ASSERT_TRUE(waiter.send_raw("idle player\n"));
	EXPECT_EQ(c.command("stop"), "OK\n");
	EXPECT_EQ(waiter.read_response(), "changed: player\nOK\n");
	EXPECT_EQ(status()["state"], "stop");

	// The station was asked for its metadata.
	const auto requests = server.requests();
	ASSERT_FALSE(requests.empty());
	EXPECT_NE(requests[0].find("\r\nIcy-Metadata: 1\r\n"), std::string::npos);
}

TEST_F(stream_playback, next_across_two_stations_and_the_last_one_ends)
{
	station("/a", "Station A", {"A1"});
	station("/b", "Station B", {"B1"});
	EXPECT_EQ(c.command("add " + server.url("/a")), "OK\n");
	EXPECT_EQ(c.command("add " + server.url("/b")), "OK\n");
	EXPECT_EQ(c.command("play"), "OK\n");

	EXPECT_TRUE(wait_for("currentsong", [](const fields &f) {
		return f.count("Name") != 0 && f.at("Name") == "Station A";
	})) << d.err();
	EXPECT_EQ(status()["song"], "0");

	EXPECT_EQ(c.command("next"), "OK\n");
	EXPECT_TRUE(wait_for("currentsong", [](const fields &f) {
		return f.count("Name") != 0 && f.at("Name") == "Station B";
	})) << d.err();
	EXPECT_EQ(last["file"], server.url("/b"));
	EXPECT_EQ(status()["song"], "1");

	// Its stream ends after 4 s of audio: playback ends with it.
	EXPECT_TRUE(wait_for("status", [](const fields &f) {
		return f.count("state") != 0 && f.at("state") == "stop" && f.count("song") == 0;
	})) << d.err();
}

TEST_F(stream_playback, a_stream_that_breaks_off_gives_way_to_the_next_song)
{
	// The server announces the whole file and hangs up after a second of it.
	server.route("/broken", {.headers = {"Content-Type: audio/mpeg", "icy-name: Broken"},
	                         .body = mp3,
	                         .close_after = 16000,
	                         .bytes_per_second = 24000});
	station("/b", "Station B", {"B1"});
	EXPECT_EQ(c.command("add " + server.url("/broken")), "OK\n");
	EXPECT_EQ(c.command("add " + server.url("/b")), "OK\n");
	EXPECT_EQ(c.command("play"), "OK\n");

	EXPECT_TRUE(wait_for("currentsong", [](const fields &f) {
		return f.count("Name") != 0 && f.at("Name") == "Station B";
	})) << d.err();
	EXPECT_EQ(status()["song"], "1");
	EXPECT_NE(d.err().find("curl failed: "), std::string::npos) << d.err();
	EXPECT_EQ(c.command("stop"), "OK\n");
}

// The emulated chip in fast mode, capturing what it consumes.
class stream_chip : public stream_playback {
protected:
	bool configure_output(std::string *block) override
	{
		const std::string plugin = chip_plugin_path(block);
		if (plugin.empty())
			return false;
		capture = d.path("capture.raw");
		d.set_env("QLX_EMU_FAST", "1");
		d.set_env("QLX_EMU_CAPTURE", capture);
		*block = "audio_output {\n\ttype \"smp86xx\"\n\tname \"chip\"\n\tload \"" + plugin +
		         "\"\n}\n";
		return true;
	}

	std::string capture;
};

TEST_F(stream_chip, flac_stream_reaches_the_outputs_bit_for_bit)
{
	const std::string flac = read_file(dir + "/stream.flac");
	const std::string pcm = read_file(dir + "/stream.raw");
	ASSERT_FALSE(flac.empty());
	server.route("/live.flac",
	             {.headers = {"Content-Type: audio/x-flac"}, .body = flac, .ranges = true});

	EXPECT_EQ(c.command("add " + server.url("/live.flac")), "OK\n");
	EXPECT_EQ(c.command("play"), "OK\n");
	EXPECT_TRUE(wait_for("status", [](const fields &f) {
		return f.count("state") != 0 && f.at("state") == "stop" && f.count("song") == 0;
	})) << d.err();

	c.close();
	waiter.close();
	d.send_signal(SIGTERM);
	const auto r = d.wait_exit();
	EXPECT_TRUE(r.exited_with(0)) << r.err;

	const std::string played = without_silence(read_file(capture));
	EXPECT_EQ(played.size(), pcm.size());
	EXPECT_TRUE(played == pcm) << "the captured PCM differs from the stream";
}

} // namespace
