// state_test.cpp — what a user keeps survives a restart of the real daemon: the queue,
// the position, the modes, the volume, the outputs, the stored playlists and stickers.
#include "integration/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>

using namespace qlx::test;

namespace {

// Repeats `line` until its answer holds `want`, or the time-out.
bool wait_for_answer(line_client &c, const std::string &line, const std::string &want)
{
	// Up to 500 tries with a 10 ms pause after each, so about 5 s plus the time the commands take.
	// A command that yields no answer counts as "not yet" and is tried again.
	for (int i = 0; i < 500; ++i) {
		const auto r = c.command(line);
		if (r && r->find(want) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST(daemon_state, a_restart_resumes_where_the_user_left)
{
	const char *fixtures = getenv("QLX_FIXTURES");
	// With QLX_FIXTURES unset the path becomes "/playback/long.flac", which the access check below
	// turns into a skip unless such a file is readable.
	const std::string song = std::string(fixtures != nullptr ? fixtures : "") +
	                         "/playback/long.flac";
	if (access(song.c_str(), R_OK) != 0)
		GTEST_SKIP() << "no playback fixtures";

	daemon_process d;
	const std::string music = d.path("music");
	// The music tree and the playlist directory are laid out before the daemon starts; the three
	// copies are what "songs: 3" counts later.
	ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((music + "/album").c_str(), 0755), 0);
	for (const char *name : {"a.flac", "b.flac", "c.flac"})
		ASSERT_TRUE(copy_file(song, music + "/album/" + name));
	ASSERT_EQ(mkdir(d.path("playlists").c_str(), 0755), 0);

	const std::string state = d.path("state");
	// Both runs use this one config, so the second start finds the files the first one left.
	const auto conf = d.write_config(
	        "music_directory \"" + music + "\"\n" + "db_file \"" + d.path("db") + "\"\n" +
	        "state_file \"" + state + "\"\n" + "playlist_directory \"" + d.path("playlists") +
	        "\"\n" + "sticker_file \"" + d.path("sticker.sql") + "\"\n" +
	        "mixer_type \"software\"\n" +
	        "audio_output {\n\ttype \"null\"\n\tname \"one\"\n}\n"
	        "audio_output {\n\ttype \"null\"\n\tname \"two\"\n}\n");

	ASSERT_TRUE(d.start_with_config(conf));
	ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
	status_map before;
	{
		// The inner scope drops this client before SIGTERM is sent, while `before` outlives it for
		// the comparison after the restart.
		line_client c;
		ASSERT_TRUE(c.connect_tcp(d.port()));
		// "add album" needs the songs in the database, so wait until all three are counted.
		ASSERT_TRUE(wait_for_answer(c, "stats", "songs: 3\n")) << d.err();
		// The album fills positions 0 to 2 and the stream takes 3, so "play 1" starts b.flac.
		for (const char *line :
		     {"add album", "add http://127.0.0.1:9/stream", "playlistadd keep album/c.flac",
		      "sticker set song album/a.flac rating 5", "play 1"})
			ASSERT_EQ(c.command(line), "OK\n") << line;
		ASSERT_TRUE(wait_for_answer(c, "status", "state: play\n"));
		// Seeks to 20 s in song 1, then pauses, so that the elapsed time stands still for the
		// snapshot below. Output 1 is the second block, "two".
		for (const char *line : {"seek 1 20", "pause 1", "repeat 1", "single 1",
		                         "crossfade 3", "setvol 40", "disableoutput 1"})
			ASSERT_EQ(c.command(line), "OK\n") << line;
		before = parse(c.command("status").value_or(""));
		ASSERT_EQ(before["state"], "pause");
	}
	ASSERT_TRUE(d.send_signal(SIGTERM));
	auto r = d.wait_exit();
	ASSERT_TRUE(r.exited_with(0)) << r.err;

	// Read only after the exit, when the daemon has finished writing.
	const std::string text = read_file(state);
	// The queue is matched as one string, which also pins its order and that nothing follows the
	// fourth entry.
	for (const char *line : {"sw_volume: 40\n", "audio_device_state:1:one\n",
	                         "audio_device_state:0:two\n", "state: pause\n", "current: 1\n",
	                         "repeat: 1\n", "single: 1\n", "crossfade: 3\n",
	                         "0:album/a.flac\n1:album/b.flac\n2:album/c.flac\n"
	                         "3:http://127.0.0.1:9/stream\nplaylist_end\n"})
		EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

	ASSERT_TRUE(d.start_with_config(conf));
	ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
	line_client c;
	ASSERT_TRUE(c.connect_tcp(d.port()));
	ASSERT_TRUE(wait_for_answer(c, "status", "state: pause\n")) << d.err();
	status_map after = parse(c.command("status").value_or(""));
	for (const char *key : {"song", "repeat", "random", "single", "consume", "xfade",
	                        "volume", "playlistlength"})
		EXPECT_EQ(after[key], before[key]) << key;
	// Allows a second of drift around the 20 s mark; a restart from the beginning would miss by
	// about 20.
	EXPECT_NEAR(atof(after["elapsed"].c_str()), atof(before["elapsed"].c_str()), 1.0);
	EXPECT_EQ(c.command("playlist"), "0:album/a.flac\n1:album/b.flac\n2:album/c.flac\n"
	                                 "3:http://127.0.0.1:9/stream\nOK\n");
	const std::string outputs = c.command("outputs").value_or("");
	// Name and flag are matched together, so the flag belongs to that output.
	EXPECT_NE(outputs.find("outputname: one\noutputenabled: 1\n"), std::string::npos) << outputs;
	EXPECT_NE(outputs.find("outputname: two\noutputenabled: 0\n"), std::string::npos) << outputs;
	EXPECT_EQ(c.command("listplaylist keep"), "file: album/c.flac\nOK\n");
	EXPECT_EQ(c.command("sticker get song album/a.flac rating"), "sticker: rating=5\nOK\n");

	c.close();
	ASSERT_TRUE(d.send_signal(SIGTERM));
	r = d.wait_exit();
	EXPECT_TRUE(r.exited_with(0)) << r.err;
}

} // namespace
