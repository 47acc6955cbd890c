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
		short_song = std::string(fixtures) + "/playback/short.flac";
		long_song = std::string(fixtures) + "/playback/long.flac";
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
		std::string output;
		if (!configure_output(&output))
			GTEST_SKIP() << output;
		const auto conf = d.write_config(d.listener() + "bind_to_address \"" + socket +
		                                 "\"\n"
		                                 "mixer_type \"software\"\n" +
		                                 output);
		ASSERT_TRUE(d.start({"--no-daemon", "--stdout", "--verbose", conf}));
		ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
		ASSERT_TRUE(d.wait_for_local(socket)) << d.err();
		ASSERT_TRUE(c.connect_tcp(d.port()));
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
		if (!d.running())
			return;
		c.close();
		d.send_signal(SIGTERM);
		const auto r = d.wait_exit();
		EXPECT_TRUE(r.exited_with(0)) << r.err;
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
	std::string socket, short_song, long_song;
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

// The emulated SMP86xx chip in fast mode, capturing every byte it consumes: the songs
// that reach it, exactly and whole.
class playback_chip : public playback {
protected:
	bool configure_output(std::string *block) override
	{
		const char *build = getenv("QLX_BUILD_DIR");
		const std::string plugin = std::string(build != nullptr ? build : "") +
		                           "/smp86xx_output/smp86xx_output.so";
		if (build == nullptr || access(plugin.c_str(), R_OK) != 0) {
			*block = "no plug-in " + plugin;
			return false;
		}
		pcm = read_file(short_song.substr(0, short_song.size() - 4) + "raw");
		if (pcm.empty()) {
			*block = "no decoded PCM of the short song";
			return false;
		}

		capture = d.path("capture.raw");
		d.set_env("QLX_EMU_FAST", "1");
		d.set_env("QLX_EMU_CAPTURE", capture);
		*block = "audio_output {\n\ttype \"smp86xx\"\n\tname \"chip\"\n\tload \"" + plugin +
		         "\"\n}\n";
		return true;
	}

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

		const std::string played = stop_and_capture();
		EXPECT_EQ(played.size(), pcm.size() * songs);
		std::string expected;
		for (unsigned i = 0; i < songs; ++i)
			expected += pcm;
		EXPECT_TRUE(played == expected) << "the captured PCM differs from the songs";
	}

	// Shuts the daemon down, which flushes the capture; what the chip consumed, without
	// the player's silence.
	std::string stop_and_capture()
	{
		c.close();
		d.send_signal(SIGTERM);
		const auto r = d.wait_exit();
		EXPECT_TRUE(r.exited_with(0)) << r.err;
		return without_silence(read_file(capture));
	}

	// The player fills gaps with 4096-byte chunks of silence while a decoder starts;
	// the test tone has no such run of zeros of its own.
	static std::string without_silence(const std::string &data)
	{
		constexpr size_t SILENCE = 4096;
		std::string out;
		size_t i = 0;
		while (i < data.size()) {
			if (data[i] != '\0') {
				out += data[i++];
				continue;
			}
			size_t run = 0;
			while (i + run < data.size() && data[i + run] == '\0')
				++run;
			out.append(run % SILENCE, '\0');
			i += run;
		}
		return out;
	}

	std::string capture, pcm;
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

// Songs inside bzip2 files, added by the path of the archive file plus the member's
// name; the music is the archive fixtures' pink noise, which has no run of zeros.
class playback_archive : public playback_chip {
protected:
	void SetUp() override
	{
		playback_chip::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		const std::string dir = std::string(getenv("QLX_FIXTURES")) + "/archive/";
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

	// Plays the queue to its end; the status must show no error.
	std::string play_all()
	{
		EXPECT_EQ(c.command("play"), "OK\n");
		EXPECT_TRUE(wait_status([](const status_map &s) {
			return s.at("state") == "stop" && s.count("song") == 0;
		})) << d.err();
		EXPECT_EQ(last.count("error"), 0u) << last["error"];
		return stop_and_capture();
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
