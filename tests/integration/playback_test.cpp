// playback_test.cpp — the queue and playback commands end to end: the real daemon plays
// local files into the null output at real-time speed. Songs are added with "file:///"
// from a local client of an unprivileged user, as only such clients may do.
#include "integration/harness.h"
#include "skip_missing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qlx::test;

namespace {

// Every response of a command list, split at the "list_OK" lines.
std::vector<status_map> parse_list(const std::string &response)
{
	std::vector<status_map> parts;
	size_t start = 0;
	for (size_t end; (end = response.find("list_OK\n", start)) != std::string::npos;
	     start = end + 8)
		parts.push_back(parse(response.substr(start, end - start)));
	return parts;
}

class playback : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *fixtures = getenv("QLX_FIXTURES");
		if (fixtures == nullptr)
			QLX_SKIP_MISSING() << "QLX_FIXTURES is not set";
		fixture_dir = fixtures;
		short_song = fixture_dir + "/playback/short.flac";
		long_song = fixture_dir + "/playback/long.flac";
		if (access(short_song.c_str(), R_OK) != 0 || access(long_song.c_str(), R_OK) != 0)
			QLX_SKIP_MISSING() << "no playback fixtures in " << fixtures;

		if (getuid() == 0) {
			const passwd *pw = getpwnam("nobody");
			if (pw == nullptr)
				GTEST_SKIP() << "root without the user nobody";
			local_uid = pw->pw_uid;
			local_gid = pw->pw_gid;
		}

		// The unprivileged client must reach the socket and read the songs.
		ASSERT_EQ(chmod(d.dir().c_str(), 0755), 0);
		socket = d.path("qlx.sock");
		ASSERT_NO_FATAL_FAILURE(start_daemon());
	}

	// Starts the daemon with the output of configure_output and the lines of `extra`
	// (which may also add a block to it), and connects `c`.
	void start_daemon(const std::string &extra = "")
	{
		std::string output;
		if (!configure_output(&output))
			GTEST_SKIP() << output;
		const auto conf = d.write_config(d.listener() + "bind_to_address \"" + socket +
		                                 "\"\n"
		                                 "mixer_type \"software\"\n" +
		                                 output + extra);
		ASSERT_TRUE(d.start({"--no-daemon", "--stdout", "--verbose", conf}));
		ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
		ASSERT_TRUE(d.wait_for_local(socket)) << d.err();
		ASSERT_TRUE(c.connect_tcp(d.port()));
	}

	// Shuts the daemon down in order, which it must survive.
	void stop_daemon()
	{
		c.close();
		d.send_signal(SIGTERM);
		const auto r = d.wait_exit();
		EXPECT_TRUE(r.exited_with(0)) << r.err;
	}

	// The "audio_output" block (false: the reason to skip). The null output plays at
	// real-time speed, so that a test sees each state in turn.
	virtual bool configure_output(std::string *block)
	{
		*block = "audio_output {\n\ttype \"null\"\n\tname \"nowhere\"\n}\n";
		return true;
	}

	void TearDown() override
	{
		if (d.running())
			stop_daemon();
	}

	// Runs the lines on the local socket in a child process that has dropped to the
	// unprivileged user (when the test runs as root); the responses, concatenated.
	std::string local(const std::vector<std::string> &lines)
	{
		int fds[2];
		if (pipe(fds) != 0)
			return "pipe failed";

		const pid_t pid = fork();
		if (pid == 0) {
			close(fds[0]);
			std::string out;
			if (local_uid != 0 && (setgid(local_gid) != 0 || setuid(local_uid) != 0)) {
				out = "setuid failed";
			} else {
				line_client client;
				if (!client.connect_local(socket))
					out = "connect failed";
				for (const auto &line : lines)
					out += client.command(line).value_or("(no answer)\n");
			}
			const bool written =
			        write(fds[1], out.data(), out.size()) == ssize_t(out.size());
			_exit(written ? 0 : 1);
		}

		close(fds[1]);
		std::string out;
		char buffer[4096];
		ssize_t n;
		while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
			out.append(buffer, size_t(n));
		close(fds[0]);
		int status;
		waitpid(pid, &status, 0);
		return out;
	}

	// Adds the file once per count, by the unprivileged client.
	void add(const std::string &path, unsigned count = 1)
	{
		std::string ok;
		for (unsigned i = 0; i < count; ++i)
			ok += "OK\n";
		EXPECT_EQ(local(std::vector<std::string>(count, "add file://" + path)), ok);
	}

	// A copy of a song in the daemon's directory, readable by all.
	std::string copy(const std::string &source, const std::string &name)
	{
		const std::string path = d.path(name);
		{
			std::ifstream in(source, std::ios::binary);
			std::ofstream out(path, std::ios::binary);
			out << in.rdbuf();
		}
		chmod(path.c_str(), 0644);
		return path;
	}

	status_map status() { return parse(c.command("status").value_or("")); }

	// Waits until the daemon's standard error beyond `offset` contains `text`.
	bool wait_err_after(size_t offset, const std::string &text)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		do {
			const std::string out = d.err();
			if (out.size() > offset && out.find(text, offset) != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		} while (std::chrono::steady_clock::now() < deadline);
		return false;
	}

	// Polls "status" until `pred` holds; false after a generous bound.
	bool wait_status(const std::function<bool(const status_map &)> &pred,
	                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		do {
			last = status();
			if (pred(last))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		} while (std::chrono::steady_clock::now() < deadline);
		return false;
	}

	bool wait_state(const std::string &state)
	{
		return wait_status([&](const status_map &s) {
			return s.count("state") != 0 && s.at("state") == state;
		});
	}

	// The playing song's position, once its decoder has started.
	bool wait_playing(const std::string &song)
	{
		return wait_status([&](const status_map &s) {
			return s.count("state") != 0 && s.at("state") == "play" &&
			       s.count("song") != 0 && s.at("song") == song &&
			       s.count("audio") != 0 && s.at("audio") == "44100:16:2";
		});
	}

	std::string list(const std::vector<std::string> &lines)
	{
		std::string text = "command_list_ok_begin\n";
		for (const auto &line : lines)
			text += line + "\n";
		text += "command_list_end";
		return c.command(text).value_or("");
	}

	daemon_process d;
	line_client c;
	std::string fixture_dir, socket, short_song, long_song;
	uid_t local_uid = 0;
	gid_t local_gid = 0;
	status_map last;
};

TEST_F(playback, status_play_pause_seek_and_stop)
{
	// A TCP client has no user id: local files are not for it.
	EXPECT_EQ(c.command("add file://" + long_song), "ACK [50@0] {add} Access denied\n");
	add(long_song, 3);

	auto s = status();
	EXPECT_EQ(s["state"], "stop");
	EXPECT_EQ(s["playlistlength"], "3");
	EXPECT_EQ(s.count("song"), 0u);
	for (const char *key : {"time", "elapsed", "bitrate", "audio", "nextsong"})
		EXPECT_EQ(s.count(key), 0u) << key;

	EXPECT_EQ(c.command("play 0"), "OK\n");
	ASSERT_TRUE(wait_playing("0")) << d.err();
	const std::string text = c.command("status").value_or("");
	std::vector<std::string> keys;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
		keys.push_back(line.substr(0, line.find(':')));
	EXPECT_EQ(keys, (std::vector<std::string>{"volume", "repeat", "random", "single", "consume",
	                                          "playlist", "playlistlength", "xfade", "state",
	                                          "song", "songid", "time", "elapsed", "bitrate",
	                                          "audio", "nextsong", "nextsongid", "OK"}))
	        << text;
	s = parse(text);
	EXPECT_EQ(s["time"].substr(s["time"].find(':')), ":60");
	EXPECT_EQ(s["nextsong"], "1");

	EXPECT_EQ(c.command("pause"), "OK\n");
	EXPECT_TRUE(wait_state("pause"));
	EXPECT_EQ(last.count("time"), 1u);
	EXPECT_EQ(c.command("pause 0"), "OK\n");
	EXPECT_TRUE(wait_state("play"));

	EXPECT_EQ(c.command("seek 0 30"), "OK\n");
	s = status();
	EXPECT_GE(atof(s["elapsed"].c_str()), 30.0);
	EXPECT_LT(atof(s["elapsed"].c_str()), 40.0);

	const std::string id = parse(c.command("playlistinfo 1").value_or(""))["Id"];
	EXPECT_EQ(c.command("seekid " + id + " 10"), "OK\n");
	s = status();
	EXPECT_EQ(s["song"], "1");
	EXPECT_GE(atof(s["elapsed"].c_str()), 10.0);
	EXPECT_EQ(c.command("seek 5 1"), "ACK [2@0] {seek} Bad song index\n");

	EXPECT_EQ(c.command("stop"), "OK\n");
	s = status();
	EXPECT_EQ(s["state"], "stop");
	EXPECT_EQ(s["song"], "1"); // the song to start from
	EXPECT_EQ(s.count("time"), 0u);
	EXPECT_EQ(c.command("currentsong").value_or("").find("file: " + long_song), 0u);
}

TEST_F(playback, next_and_previous)
{
	add(long_song, 3);
	EXPECT_EQ(c.command("play 2"), "OK\n");
	ASSERT_TRUE(wait_playing("2")) << d.err();

	// 30 seconds in: "previous" restarts the song; a second one within a second
	// steps back although it is 30 seconds in again. One command list keeps the two
	// within the second.
	auto parts = parse_list(
	        list({"seek 2 30", "previous", "status", "seek 2 30", "previous", "status"}));
	ASSERT_EQ(parts.size(), 6u);
	EXPECT_EQ(parts[2]["song"], "2");
	EXPECT_LT(atof(parts[2]["elapsed"].c_str()), 10.0);
	EXPECT_EQ(parts[5]["song"], "1");

	// A second later, 30 seconds in restarts the song again; 5 seconds in steps back.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	parts = parse_list(list({"seek 1 30", "previous", "status"}));
	ASSERT_EQ(parts.size(), 3u);
	EXPECT_EQ(parts[2]["song"], "1");
	EXPECT_LT(atof(parts[2]["elapsed"].c_str()), 10.0);
	parts = parse_list(list({"seek 1 5", "previous", "status"}));
	ASSERT_EQ(parts.size(), 3u);
	EXPECT_EQ(parts[2]["song"], "0");

	EXPECT_EQ(c.command("next"), "OK\n");
	EXPECT_EQ(status()["song"], "1");
	EXPECT_EQ(c.command("next"), "OK\n");
	EXPECT_EQ(c.command("next"), "OK\n"); // past the end: stopped
	auto s = status();
	EXPECT_EQ(s["state"], "stop");
	EXPECT_EQ(s.count("song"), 0u);
}

TEST_F(playback, consume_removes_played_songs)
{
	add(short_song, 3);
	EXPECT_EQ(c.command("consume 1"), "OK\n");
	EXPECT_EQ(c.command("play"), "OK\n");
	ASSERT_TRUE(wait_status([](const status_map &s) {
		return s.count("playlistlength") && s.at("playlistlength") == "2";
	})) << d.err();
	EXPECT_EQ(last["song"], "0");
	ASSERT_TRUE(wait_status([](const status_map &s) {
		return s.count("playlistlength") && s.at("playlistlength") == "0";
	})) << d.err();
	EXPECT_EQ(last["state"], "stop");
}

TEST_F(playback, single_mode)
{
	add(short_song, 3);
	EXPECT_EQ(c.command("single 1"), "OK\n");

	// "next" advances although single mode is on, and leaves it on.
	EXPECT_EQ(c.command("play 0"), "OK\n");
	EXPECT_EQ(c.command("next"), "OK\n");
	auto s = status();
	EXPECT_EQ(s["song"], "1");
	EXPECT_EQ(s["single"], "1");
	EXPECT_EQ(s.count("nextsong"), 0u);

	// After the one song, playback stops and single mode is off.
	ASSERT_TRUE(wait_status([](const status_map &now) {
		return now.count("single") != 0 && now.at("single") == "0";
	})) << d.err();
	EXPECT_EQ(last["state"], "stop");
	EXPECT_EQ(last["playlistlength"], "3");
	EXPECT_EQ(last.count("song"), 0u);
}

TEST_F(playback, random_with_repeat_starts_a_new_round)
{
	add(short_song, 3);
	EXPECT_EQ(c.command("random 1"), "OK\n");
	EXPECT_EQ(c.command("repeat 1"), "OK\n");
	EXPECT_EQ(c.command("play"), "OK\n");

	// Every song start raises a "player" event; the status then names the song.
	line_client waiter;
	ASSERT_TRUE(waiter.connect_tcp(d.port()));
	ASSERT_TRUE(wait_playing(status()["song"]));
	// The event of "play" itself may have reached the new client.
	ASSERT_TRUE(waiter.send_raw("idle\nnoidle\n"));
	ASSERT_TRUE(waiter.read_response().has_value());
	std::vector<std::string> starts{status()["songid"]};
	while (starts.size() < 7) {
		ASSERT_EQ(waiter.command("idle player"), "changed: player\nOK\n") << d.err();
		const auto s = status();
		ASSERT_EQ(s.at("state"), "play");
		starts.push_back(s.at("songid"));
	}

	// Each round plays every song once.
	for (size_t round = 0; round < 2; ++round) {
		const std::set<std::string> ids(starts.begin() + long(round * 3),
		                                starts.begin() + long(round * 3 + 3));
		EXPECT_EQ(ids.size(), 3u)
		        << "round " << round << ": " << testing::PrintToString(starts);
	}
	EXPECT_EQ(c.command("stop"), "OK\n");
}

TEST_F(playback, deleting_the_playing_the_paused_and_the_last_song)
{
	add(long_song, 3);

	// The playing song: the following one starts at once.
	EXPECT_EQ(c.command("play 1"), "OK\n");
	ASSERT_TRUE(wait_playing("1"));
	EXPECT_EQ(c.command("delete 1"), "OK\n");
	auto s = status();
	EXPECT_EQ(s["state"], "play");
	EXPECT_EQ(s["song"], "1");
	EXPECT_EQ(s["playlistlength"], "2");

	// The paused song: stopped, with the following song current.
	add(long_song);
	EXPECT_EQ(c.command("play 0"), "OK\n");
	EXPECT_EQ(c.command("pause 1"), "OK\n");
	EXPECT_EQ(c.command("delete 0"), "OK\n");
	s = status();
	EXPECT_EQ(s["state"], "stop");
	EXPECT_EQ(s["song"], "0");
	EXPECT_EQ(s["playlistlength"], "2");

	// The last song while it plays: stopped, nothing current.
	EXPECT_EQ(c.command("play 1"), "OK\n");
	EXPECT_EQ(c.command("delete 1"), "OK\n");
	s = status();
	EXPECT_EQ(s["state"], "stop");
	EXPECT_EQ(s.count("song"), 0u);
	EXPECT_EQ(s["playlistlength"], "1");
}

TEST_F(playback, a_failing_song_is_skipped_and_all_failing_stop_playback)
{
	// Songs whose files vanish after they were added fail to decode.
	const std::string bad = copy(short_song, "bad.flac");
	add(long_song);
	add(bad);
	add(long_song);
	ASSERT_EQ(unlink(bad.c_str()), 0);

	EXPECT_EQ(c.command("play 1"), "OK\n");
	ASSERT_TRUE(wait_playing("2")) << d.err();
	EXPECT_EQ(last["error"], "problems decoding \"" + bad + "\"");
	EXPECT_EQ(c.command("clearerror"), "OK\n");
	EXPECT_EQ(status().count("error"), 0u);

	EXPECT_EQ(c.command("clear"), "OK\n");
	std::vector<std::string> bad_songs;
	for (int i = 0; i < 3; ++i) {
		bad_songs.push_back(copy(short_song, "bad" + std::to_string(i) + ".flac"));
		add(bad_songs.back());
	}
	for (const auto &path : bad_songs)
		ASSERT_EQ(unlink(path.c_str()), 0);
	const size_t log_start = d.err().size();
	EXPECT_EQ(c.command("play"), "OK\n");
	// Each song is tried once, then playback gives up and stays stopped.
	ASSERT_TRUE(wait_err_after(log_start, "playlist: stop")) << d.err();
	const std::string log = d.err().substr(log_start);
	for (const char *attempt : {"playlist: play 0:", "playlist: play 1:", "playlist: play 2:"})
		EXPECT_NE(log.find(attempt), std::string::npos) << attempt << " in " << log;
	EXPECT_EQ(log.find("playlist: play", log.find("playlist: stop")), std::string::npos) << log;
	auto s = status();
	EXPECT_EQ(s["state"], "stop");
	EXPECT_EQ(s["error"], "problems decoding \"" + bad_songs[2] + "\"");
}

TEST_F(playback, addid_places_the_song_or_takes_it_back)
{
	add(long_song, 2);
	const std::string reply = local({"addid file://" + short_song + " 0"});
	ASSERT_EQ(reply.rfind("Id: ", 0), 0u) << reply;
	const std::string id = parse(reply)["Id"];
	EXPECT_EQ(parse(c.command("playlistinfo 0").value_or(""))["Id"], id);

	EXPECT_EQ(local({"addid file://" + short_song + " 9"}),
	          "ACK [2@0] {addid} Bad song index\n");
	EXPECT_EQ(status()["playlistlength"], "3");
	EXPECT_EQ(local({"addid file://" + d.path("missing.flac")}),
	          "ACK [52@0] {addid} No such file or directory\n");
}

TEST_F(playback, idle_events_of_each_change)
{
	line_client waiter;
	ASSERT_TRUE(waiter.connect_tcp(d.port()));

	// Collects whatever the client has been told of already.
	const auto drain = [&] {
		ASSERT_TRUE(waiter.send_raw("idle\nnoidle\n"));
		ASSERT_TRUE(waiter.read_response().has_value());
	};

	// Neighbouring steps raise different events, so that a late one cannot pass
	// for the next.
	struct step {
		std::string idle;
		std::function<void()> change;
		std::string changed;
	} steps[] = {
	        {"idle playlist", [&] { add(long_song, 2); }, "changed: playlist\n"},
	        {"idle options", [&] { c.command("repeat 1"); }, "changed: options\n"},
	        {"idle player", [&] { c.command("play 0"); }, "changed: player\n"},
	        {"idle mixer", [&] { c.command("setvol 40"); }, "changed: mixer\n"},
	        {"idle options", [&] { c.command("crossfade 2"); }, "changed: options\n"},
	        {"idle playlist", [&] { c.command("delete 1"); }, "changed: playlist\n"},
	        {"idle player", [&] { c.command("pause"); }, "changed: player\n"},
	        {"idle options", [&] { c.command("random 1"); }, "changed: options\n"},
	        {"idle player", [&] { c.command("stop"); }, "changed: player\n"},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.idle + " / " + s.changed);
		drain();
		ASSERT_TRUE(waiter.send_raw(s.idle + "\n"));
		s.change();
		EXPECT_EQ(waiter.read_response(), s.changed + "OK\n");
	}

	// Waiting for "player" and "mixer" only, a queue change does not wake the client.
	drain();
	ASSERT_TRUE(waiter.send_raw("idle player mixer\n"));
	EXPECT_EQ(c.command("add http://example.com/stream"), "OK\n");
	EXPECT_EQ(c.command("setvol 60"), "OK\n");
	EXPECT_EQ(waiter.read_response(), "changed: mixer\nOK\n");
}

// Songs that end at once (50 ms, or an MP3 cut off after its Info frame) meet "seek" and
// "next" at every step of their short lives: as the decoder starts, as the song ends, as
// the next one begins. Every command is answered, and the daemon neither crashes nor
// trips an assertion (the sanitizer build runs this too).
TEST_F(playback, seek_and_next_over_songs_that_end_at_once)
{
	const std::string tiny = fixture_dir + "/playback/tiny.flac";
	const std::string cut = fixture_dir + "/playback/truncated.mp3";
	add(tiny);
	add(cut);
	add(tiny);
	add(long_song);

	const auto answered = [this](const std::string &line) {
		const auto r = c.command(line);
		ASSERT_TRUE(r.has_value()) << line << " got no answer\n" << d.err();
		const std::string &text = *r;
		EXPECT_TRUE(text == "OK\n" || text.find("} Not playing\n") != std::string::npos)
		        << line << ": " << text;
	};

	for (unsigned round = 0; round < 1000; ++round) {
		SCOPED_TRACE(round);
		const std::string song = std::to_string(round % 3);
		ASSERT_NO_FATAL_FAILURE(answered("play " + song));
		ASSERT_NO_FATAL_FAILURE(answered("seek " + song + " 0"));
		if (round % 2 == 0) {
			ASSERT_NO_FATAL_FAILURE(answered("next"));
		}
		if (round % 5 == 0) {
			ASSERT_NO_FATAL_FAILURE(answered("seek 3 1"));
		}
		if (round % 7 == 0) {
			ASSERT_NO_FATAL_FAILURE(answered("stop"));
		}
	}

	EXPECT_EQ(status().count("state"), 1u);
	EXPECT_EQ(d.err().find("Assertion"), std::string::npos) << d.err();
}

// "stats" counts the seconds handed to the outputs, which stop counting while paused
// and stopped.
TEST_F(playback, stats_play_time_grows_while_playing_only)
{
	const auto play_time = [this] {
		const auto s = parse(c.command("stats").value_or(""));
		return s.count("playtime") != 0 ? atol(s.at("playtime").c_str()) : -1L;
	};
	EXPECT_EQ(play_time(), 0);

	add(long_song);
	EXPECT_EQ(c.command("play"), "OK\n");
	ASSERT_TRUE(wait_status([](const status_map &s) {
		return s.count("elapsed") != 0 && atof(s.at("elapsed").c_str()) >= 2.0;
	})) << d.err();
	EXPECT_EQ(c.command("pause 1"), "OK\n");
	const long paused = play_time();
	EXPECT_GE(paused, 2);
	EXPECT_LE(paused, 5); // at most what the outputs queue ahead

	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_EQ(play_time(), paused);
	EXPECT_EQ(c.command("stop"), "OK\n");
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_EQ(play_time(), paused);
}

// The emulated SMP86xx chip in fast mode, capturing every byte it consumes: the songs
// that reach it, exactly and whole.
class playback_chip : public playback {
protected:
	bool configure_output(std::string *block) override
	{
		const std::string plugin = chip_plugin_path(block);
		if (plugin.empty())
			return false;
		pcm = read_file(short_song.substr(0, short_song.size() - 4) + "raw");
		if (pcm.empty()) {
			*block = "no decoded PCM of the short song";
			return false;
		}

		// A capture of its own for every start of the daemon.
		capture = d.path("capture" + std::to_string(starts++) + ".raw");
		d.set_env("QLX_EMU_FAST", fast ? "1" : "0");
		d.set_env("QLX_EMU_CAPTURE", capture);
		*block = "audio_output {\n\ttype \"smp86xx\"\n\tname \"chip\"\n\tload \"" + plugin +
		         "\"\n" + chip_lines + "}\n";
		return true;
	}

	// Starts the daemon afresh, with the chip in real time unless `fast_chip`.
	void restart(const std::string &extra = "", bool fast_chip = true)
	{
		if (d.running())
			stop_daemon();
		fast = fast_chip;
		start_daemon(extra);
	}

	// Waits until the player has stopped at the end of the queue.
	bool wait_stopped()
	{
		return wait_status([](const status_map &s) {
			return s.count("state") != 0 && s.at("state") == "stop" &&
			       s.count("song") == 0;
		});
	}

	// What the chip played in the last run, without the player's silence.
	std::string captured() { return without_silence(read_file(capture)); }

	// Plays the queue until the controller stops (no current song, or the queue
	// emptied), then shuts the daemon down, which flushes the capture: the chip must
	// have consumed the short song's PCM exactly `songs` times.
	// With `until_empty` (consume), only an emptied queue ends the wait: between two
	// songs there can be a moment with no current song.
	void expect_played(unsigned songs, bool until_empty = false)
	{
		EXPECT_EQ(c.command("play"), "OK\n");
		EXPECT_TRUE(wait_status([until_empty](const status_map &s) {
			return s.at("state") == "stop" &&
			       ((!until_empty && s.count("song") == 0) ||
			        s.at("playlistlength") == "0");
		})) << d.err();

		c.close();
		d.send_signal(SIGTERM);
		const auto r = d.wait_exit();
		EXPECT_TRUE(r.exited_with(0)) << r.err;

		const std::string played = without_silence(read_file(capture));
		EXPECT_EQ(played.size(), pcm.size() * songs);
		std::string expected;
		for (unsigned i = 0; i < songs; ++i)
			expected += pcm;
		EXPECT_TRUE(played == expected) << "the captured PCM differs from the songs";
	}

	std::string capture, pcm;
	bool fast = true;       // the chip consumes as fast as data comes
	std::string chip_lines; // more lines of the chip's block
	unsigned starts = 0;
};

TEST_F(playback_chip, three_songs_in_a_row)
{
	add(short_song, 3);
	expect_played(3);
}

TEST_F(playback_chip, single_mode_plays_one_song)
{
	add(short_song, 3);
	EXPECT_EQ(c.command("single 1"), "OK\n");
	expect_played(1);
}

TEST_F(playback_chip, consume_plays_each_song_once)
{
	add(short_song, 2);
	EXPECT_EQ(c.command("consume 1"), "OK\n");
	expect_played(2, true);
	EXPECT_EQ(last["playlistlength"], "0");
}

TEST_F(playback_chip, a_failing_song_between_two_good_ones)
{
	const std::string bad = copy(short_song, "bad.flac");
	add(short_song);
	add(bad);
	add(short_song);
	ASSERT_EQ(unlink(bad.c_str()), 0);
	expect_played(2);
}

TEST_F(playback_chip, wav_aiff_and_au_reach_the_chip_bit_for_bit)
{
	const std::string dir = short_song.substr(0, short_song.rfind("/playback/")) + "/audiofile/";
	pcm = read_file(dir + "s16.raw");
	ASSERT_FALSE(pcm.empty());
	for (const char *name : {"s16.wav", "s16.aiff", "s16.au"})
		add(copy(dir + name, name));
	expect_played(3);
}

// A three-second sweep is decoded whole into the buffer long before it has played, so a
// seek finds its decoder done; it must land exactly on the target sample all the same,
// at any moment (tried at several). From stopped, nothing from before the target may
// come out first. The chip plays in real time and its capture holds the song to its
// last sample: the end of the queue is played out, not cut off.
TEST_F(playback_chip, seeks_land_on_the_target_sample)
{
	const std::string song = fixture_dir + "/playback/sweep.flac";
	const std::string sweep = read_file(fixture_dir + "/playback/sweep.raw");
	ASSERT_EQ(sweep.size(), 3u * 44100 * 4);

	const struct {
		bool playing; // else seeks from stopped
		unsigned target;
		unsigned delay_ms; // from "play" to the seek
	} cases[] = {
	        {true, 2, 0},   {true, 2, 40},  {true, 2, 100}, {true, 2, 200},
	        {true, 1, 350}, {true, 2, 500}, {false, 1, 0},  {false, 2, 0},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(std::string(t.playing ? "playing" : "stopped") + ", seek to " +
		             std::to_string(t.target) + " s after " + std::to_string(t.delay_ms) +
		             " ms");
		ASSERT_NO_FATAL_FAILURE(restart("", false));
		add(song);
		if (t.playing) {
			EXPECT_EQ(c.command("play"), "OK\n");
			std::this_thread::sleep_for(std::chrono::milliseconds(t.delay_ms));
		}
		EXPECT_EQ(c.command("seek 0 " + std::to_string(t.target)), "OK\n");
		EXPECT_TRUE(wait_stopped()) << d.err();
		stop_daemon();

		const std::string played = captured();
		const std::string tail = sweep.substr(size_t(t.target) * 44100 * 4);
		ASSERT_GE(played.size(), tail.size());
		const size_t head = played.size() - tail.size();
		EXPECT_TRUE(played.compare(head, tail.size(), tail) == 0)
		        << "what follows the seek is not the song from its target on";
		if (t.playing)
			EXPECT_TRUE(sweep.compare(0, head, played, 0, head) == 0)
			        << "what played before the seek is not the song's beginning";
		else
			EXPECT_EQ(head, 0u) << "bytes from before the target came out first";
	}
}

// The tracks of a cue sheet inside one FLAC file play as the one recording: in a row
// they are the file bit for bit, and each alone, also from a seek, exactly its slice.
// The test file's 4096-sample frames cross both inner track ends.
TEST_F(playback_chip, cue_sheet_tracks_play_exactly_their_samples)
{
	const std::string album = read_file(fixture_dir + "/flac/s16.raw");
	ASSERT_EQ(album.size(), 264600u * 4);
	const std::string music = d.path("music");
	ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
	write_file(music + "/album.flac", read_file(fixture_dir + "/flac/s16.flac"));
	const std::string extra =
	        "music_directory \"" + music + "\"\ndb_file \"" + d.path("database") + "\"\n";

	constexpr size_t bounds[] = {0, 44100, 155820, 264600}; // samples
	const struct {
		std::vector<unsigned> tracks;
		int seek; // seconds into the first track from stopped; -1: "play"
		size_t from, to;
	} cases[] = {
	        {{1, 2, 3}, -1, bounds[0], bounds[3]},     {{1}, -1, bounds[0], bounds[1]},
	        {{2}, -1, bounds[1], bounds[2]},           {{3}, -1, bounds[2], bounds[3]},
	        {{2, 3}, 1, bounds[1] + 44100, bounds[3]}, {{1}, 0, bounds[0], bounds[1]},
	};
	for (const auto &t : cases) {
		std::string names;
		for (unsigned n : t.tracks)
			names += " " + std::to_string(n);
		SCOPED_TRACE("tracks" + names + ", seek " + std::to_string(t.seek));
		ASSERT_NO_FATAL_FAILURE(restart(extra));
		ASSERT_TRUE(wait_status([this](const status_map &) {
			return c.command("lsinfo album.flac").value_or("").find("track_003.flac") !=
			       std::string::npos;
		})) << c.command("lsinfo").value_or("")
		    << d.err();
		for (unsigned n : t.tracks)
			EXPECT_EQ(
			        c.command("add album.flac/track_00" + std::to_string(n) + ".flac"),
			        "OK\n");
		EXPECT_EQ(c.command(t.seek < 0 ? "play" : "seek 0 " + std::to_string(t.seek)),
		          "OK\n");
		EXPECT_TRUE(wait_stopped()) << d.err();
		stop_daemon();

		const std::string played = captured();
		EXPECT_EQ(played.size(), (t.to - t.from) * 4);
		EXPECT_TRUE(played == album.substr(t.from * 4, (t.to - t.from) * 4))
		        << "the tracks' PCM differs from the recording's";
	}
}

// The chip's mixer has a handle of its own: the volume can be read and set while the
// output is closed, stopped or paused.
TEST_F(playback_chip, hardware_volume_while_stopped_and_paused)
{
	chip_lines = "\tmixer_type \"hardware\"\n";
	ASSERT_NO_FATAL_FAILURE(restart("", false));
	EXPECT_EQ(status()["volume"], "100");
	EXPECT_EQ(c.command("setvol 40"), "OK\n");
	EXPECT_EQ(status()["volume"], "40");

	add(long_song);
	EXPECT_EQ(c.command("play"), "OK\n");
	ASSERT_TRUE(wait_playing("0")) << d.err();
	EXPECT_EQ(last["volume"], "40");
	EXPECT_EQ(c.command("pause 1"), "OK\n");
	ASSERT_TRUE(wait_state("pause"));
	EXPECT_EQ(c.command("setvol 70"), "OK\n");
	EXPECT_EQ(status()["volume"], "70");

	EXPECT_EQ(c.command("stop"), "OK\n");
	EXPECT_EQ(c.command("setvol 20"), "OK\n");
	EXPECT_EQ(status()["volume"], "20");
}

// With a pool small enough for the outputs to take every chunk, the decoder must still be
// woken when chunks come back: every size from one chunk to the default, with several
// thresholds, plays the song to its end on both outputs.
TEST_F(playback_chip, every_buffer_size_plays_to_the_end)
{
	const std::string null_output =
	        "audio_output {\n\ttype \"null\"\n\tname \"nowhere\"\n\tsync \"no\"\n}\n";
	for (unsigned kib = 4; kib <= 2048; kib *= 2) {
		for (const char *before : {"0%", "10%", "90%"}) {
			SCOPED_TRACE(std::to_string(kib) + " KiB, " + before);
			ASSERT_NO_FATAL_FAILURE(restart(
			        "audio_buffer_size \"" + std::to_string(kib) +
			        "\"\nbuffer_before_play \"" + before + "\"\n" + null_output));
			add(short_song);
			EXPECT_EQ(c.command("play"), "OK\n");
			EXPECT_TRUE(wait_stopped()) << d.err();
			stop_daemon();
			EXPECT_TRUE(captured() == pcm) << "the chip did not get the whole song";
		}
	}
}

// Songs inside bzip2 files, added by the path of the archive file plus the member's
// name; the music is the archive fixtures' pink noise, which has no run of zeros.
class playback_archive : public playback_chip {
protected:
	void SetUp() override
	{
		playback_chip::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		const std::string dir = fixture_dir + "/archive/";
		source = read_file(dir + "song.raw");
		if (source.empty() || !file_exists(dir + "song.mp3.bz2"))
			QLX_SKIP_MISSING() << "no archive fixtures in " << dir;
		for (const char *name : {"song.flac.bz2", "truncated.flac.bz2", "song.mp3.bz2"})
			copy(dir + name, name);
	}

	// The song inside the archive copied as `archive`.
	std::string member(const std::string &archive)
	{
		const std::string name = archive.substr(0, archive.rfind(".bz2"));
		return d.path(archive) + "/" + (name == "truncated.flac" ? "song.flac" : name);
	}

	// Plays the queue to its end, which must show no error, and shuts the daemon down;
	// what the chip played.
	std::string play_all()
	{
		EXPECT_EQ(c.command("play"), "OK\n");
		EXPECT_TRUE(wait_stopped()) << d.err();
		EXPECT_EQ(last.count("error"), 0u) << last["error"];
		stop_daemon();
		return captured();
	}

	std::string source;
};

TEST_F(playback_archive, a_flac_inside_a_bz2_plays_bit_for_bit)
{
	add(member("song.flac.bz2"), 2);
	const std::string played = play_all();
	EXPECT_EQ(played.size(), 2 * source.size());
	EXPECT_TRUE(played == source + source) << "the captured PCM differs from the song";
}

TEST_F(playback_archive, a_truncated_bz2_ends_its_song_and_the_next_one_plays)
{
	add(member("truncated.flac.bz2"));
	add(member("song.flac.bz2"));
	const std::string played = play_all();

	// What the cut file held, then the whole song.
	ASSERT_GT(played.size(), source.size());
	const size_t cut = played.size() - source.size();
	EXPECT_LT(cut, source.size());
	EXPECT_TRUE(played.compare(0, cut, source, 0, cut) == 0);
	EXPECT_TRUE(played.compare(cut, std::string::npos, source) == 0);
}

TEST_F(playback_archive, an_mp3_inside_a_bz2_plays)
{
	const std::string song = member("song.mp3.bz2");
	add(song);
	// Its length was read through the archive.
	EXPECT_NE(c.command("playlistinfo").value_or("").find("file: " + song + "\nTime: 2\n"),
	          std::string::npos);
	const std::string played = play_all();

	// The two seconds of the source, and the encoder's and decoder's delay: the stream
	// cannot seek, so nothing is cut for gapless playback. Lossy: compared in length.
	constexpr size_t FRAME_BYTES = 1152 * 4;
	EXPECT_GE(played.size(), source.size());
	EXPECT_LE(played.size(), source.size() + 3 * FRAME_BYTES);
	EXPECT_NE(played.find_first_not_of('\0'), std::string::npos);
}

} // namespace
