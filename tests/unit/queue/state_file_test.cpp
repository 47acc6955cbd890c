// state_file_test.cpp — the state file against the stand-in player: what it writes, how
// the daemon resumes from it, and that a failed write keeps the previous file.
#include "queue/state_file.h"

#include "mixer/volume.h"
#include "playlist_test_env.h"
#include "queue/playlist_state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace qlx {
namespace {

// Starts the daemon's state from a text file in a fresh temporary directory and checks the
// player's commands, the queue, the modes and the file written back. start() writes the file and
// initialises from it; state_file_finish() has to come before another start. TearDown finishes the
// state file first and sets the crossfade back to 0, since that setting is not part of the fixture
// and would carry over to the next test.
class state_file_test : public test::playlist_test {
protected:
	void SetUp() override
	{
		playlist_test::SetUp();
		volume_init();
		// GLib allocates the name, so it is held by an owner that frees it after the copy into
		// dir.
		const unique_gchar tmp(g_dir_make_tmp("qlx-state-XXXXXX", nullptr));
		ASSERT_NE(tmp, nullptr);
		dir = tmp.get();
		path = dir + "/state";
	}

	void TearDown() override
	{
		state_file_finish();
		setPlayerCrossFade(0);
		volume_finish();
		test::remove_tree(dir);
		playlist_test::TearDown();
	}

	// Starts the state file on `text` (none: no file) as start-up does.
	void start(const char *text)
	{
		// With no text the path names a file that does not exist, which leads to a warning and an
		// empty start.
		if (text != nullptr)
			test::write_text(path, text);
		state_file_init(path.c_str());
	}

	std::string dir;
	std::string path;
};

TEST_F(state_file_test, resumes_as_the_file_says)
{
	constexpr const char *five = "playlist_begin\n0:d/A\n1:d/B\n2:d/C\n3:d/D\n4:d/E\n"
	                             "playlist_end\n";
	// In the first case song 2, which is C, is started, paused and moved to 37 seconds, and D is
	// queued as the song after it. A current number beyond the list, 9 of 3, falls back to the
	// first song. In a stopped state the current song is restored without any command to the
	// player.
	struct case_ {
		std::string text;
		const char *player; // commands the player got
		const char *list;   // the queue afterwards
		const char *current;
		player_state state;
		const char *warning; // logged, or nullptr
	} cases[] = {
	        {std::string("state: pause\ncurrent: 2\ntime: 37\n") + five,
	         "play C, pause, seek C 37, queue D", "ABCDE", "C", PLAYER_STATE_PAUSE, nullptr},
	        {"state: play\ncurrent: 9\nplaylist_begin\n0:d/A\n1:d/B\n2:d/C\nplaylist_end\n",
	         "play A", "ABC", "A", PLAYER_STATE_PLAY, nullptr},
	        {"state: play\ncurrent: 1\ntime: 0\n" + std::string(five), "play B", "ABCDE", "B",
	         PLAYER_STATE_PLAY, nullptr},
	        {std::string("state: stop\ncurrent: 3\n") + five, "", "ABCDE", "D",
	         PLAYER_STATE_STOP, nullptr},
	        {"state: stop\n", "", "", "-", PLAYER_STATE_STOP, nullptr},
	        // A song that left the database is dropped without a word; a malformed line
	        // is skipped with one.
	        {"state: stop\nplaylist_begin\n0:d/A\n1:d/Gone\nx:d/B\n3:http://h/X\n"
	         "playlist_end\n",
	         "", "AX", "A", PLAYER_STATE_STOP, "Malformed playlist line in state file"},
	        // Without "current:" the first song is current.
	        {"state: stop\nplaylist_begin\n0:d/A\n", "", "A", "A", PLAYER_STATE_STOP,
	         "'playlist_end' not found in state file"},
	        {"state: stop\nplaylist_begin\n", "", "", "-", PLAYER_STATE_STOP,
	         "No playlist in state file"},
	        {"junk\nstate: stop\n", "", "", "-", PLAYER_STATE_STOP,
	         "Unrecognized line in state file: junk"},
	        {"nofile", "", "", "-", PLAYER_STATE_STOP, "failed to open "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// A new log for each case, so that a warning from an earlier one cannot satisfy or spoil
		// the check.
		test::log_messages log;
		start(c.text == "nofile" ? nullptr : c.text.c_str());
		// Read before the clean-up below, which can send commands of its own.
		EXPECT_EQ(player.take(), c.player);
		EXPECT_EQ(list(), c.list);
		EXPECT_EQ(current(), c.current);
		EXPECT_EQ(getPlayerState(), c.state);
		if (c.warning != nullptr)
			EXPECT_TRUE(log.contains(c.warning));
		else
			EXPECT_FALSE(log.contains("in state file"));

		// The next case starts afresh.
		state_file_finish();
		playlist_stop(&pl);
		playlist_clear(&pl);
		// Drops what stopping and clearing sent, so the next case sees only commands caused by its
		// own file.
		player.take();
		// The case without a file relies on this, as all cases share one path.
		unlink(path.c_str());
	}
}

TEST_F(state_file_test, modes_and_the_lines_of_the_other_parts)
{
	test::log_messages log;
	start("sw_volume: 30\n"
	      "state: stop\n"
	      "random: 1\n" // applied once the queue is there
	      "repeat: 1\nsingle: 1\nconsume: 0\ncrossfade: 4\n"
	      "playlist_begin\n0:d/A\n1:d/B\n2:d/C\n3:d/D\n4:d/E\nplaylist_end\n"
	      "sw_volume: 70\n"); // consumed by the playlist's reader
	EXPECT_TRUE(pl.queue.random);
	EXPECT_TRUE(pl.queue.repeat);
	EXPECT_TRUE(pl.queue.single);
	EXPECT_FALSE(pl.queue.consume);
	EXPECT_EQ(getPlayerCrossFade(), 4.0f);
	EXPECT_NE(order(), list()) << "random mode shuffled the loaded queue";
	EXPECT_FALSE(log.contains("Unrecognized line"));

	ASSERT_TRUE(state_file_write());
	const std::string text = test::read_text(path);
	// Searching backwards from index 0 can match only at the start, so this is a prefix check. The
	// volume is 30 and not 70, so the line after the playlist had no effect. The songs are written
	// in list order although the play order is shuffled.
	EXPECT_EQ(text.rfind("sw_volume: 30\nstate: stop\ncurrent: 0\nrandom: 1\nrepeat: 1\n"
	                     "single: 1\n"
	                     "consume: 0\ncrossfade: 4\nplaylist_begin\n0:d/A\n",
	                     0),
	          0u)
	        << text;
}

TEST_F(state_file_test, saves_what_it_restores)
{
	start(nullptr);
	ASSERT_EQ(playlist_append_uri(&pl, "d/A", nullptr), PLAYLIST_RESULT_SUCCESS);
	ASSERT_EQ(playlist_append_uri(&pl, "d/B", nullptr), PLAYLIST_RESULT_SUCCESS);
	ASSERT_EQ(playlist_append_uri(&pl, "http://h/X", nullptr), PLAYLIST_RESULT_SUCCESS);
	// Starts the second song at 20 seconds; pausing it then gives the file a state, a current song
	// and a time to record.
	ASSERT_EQ(playlist_seek_song(&pl, 1, 20), PLAYLIST_RESULT_SUCCESS);
	playerPause();
	playlist_set_repeat(&pl, true);
	playlist_set_consume(&pl, true);
	// The file holds whole seconds: 3.7 is cut to 3, not rounded to 4.
	setPlayerCrossFade(3.7f);
	player.take();

	ASSERT_TRUE(state_file_write());
	EXPECT_EQ(test::read_text(path), "sw_volume: 100\n"
	                                 "state: pause\n"
	                                 "current: 1\n"
	                                 "time: 20\n"
	                                 "random: 0\n"
	                                 "repeat: 1\n"
	                                 "single: 0\n"
	                                 "consume: 1\n"
	                                 "crossfade: 3\n"
	                                 "playlist_begin\n"
	                                 "0:d/A\n"
	                                 "1:d/B\n"
	                                 "2:http://h/X\n"
	                                 "playlist_end\n");

	// Stopped with a current song: "current" without "time".
	playlist_stop(&pl);
	ASSERT_TRUE(state_file_write());
	EXPECT_NE(test::read_text(path).find("state: stop\ncurrent: 1\nrandom: 0\n"),
	          std::string::npos);
}

TEST_F(state_file_test, a_failed_write_leaves_the_previous_file_whole)
{
	start(nullptr);
	ASSERT_EQ(playlist_append_uri(&pl, "d/A", nullptr), PLAYLIST_RESULT_SUCCESS);
	ASSERT_TRUE(state_file_write());
	const std::string before = test::read_text(path);
	// The old file is already longer than the limit set below, and the next one gets three more
	// songs, so writing it has to run into the limit.
	ASSERT_GT(before.size(), 64u);

	// The file system takes 64 bytes, then fails every write.
	for (const char *uri : {"d/B", "d/C", "d/D"})
		ASSERT_EQ(playlist_append_uri(&pl, uri, nullptr), PLAYLIST_RESULT_SUCCESS);
	test::log_messages log;
	struct rlimit old_limit;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
	// Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
	// signal ignored, the write fails with EFBIG, the "File too large" expected below.
	const auto old_handler = signal(SIGXFSZ, SIG_IGN);
	struct rlimit limit = old_limit;
	// Only the soft limit goes down. The hard one stays, so an unprivileged process can raise the
	// soft one again.
	limit.rlim_cur = 64;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
	// The result is kept and checked after the limit and the handler are restored, because a
	// failing check prints, and that output could hit the limit if it goes to a file.
	const bool written = state_file_write();
	setrlimit(RLIMIT_FSIZE, &old_limit);
	signal(SIGXFSZ, old_handler);

	EXPECT_FALSE(written);
	EXPECT_TRUE(log.contains("failed to create " + path + ": File too large"));
	// The old content survives because the new text goes to a file beside it, which must also be
	// gone after the failure.
	EXPECT_EQ(test::read_text(path), before);
	EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);

	// An unwritable place only warns.
	state_file_finish();
	const std::string nowhere = dir + "/missing/state";
	// The directory does not exist, so both the reading here and the write below fail, and neither
	// stops the program.
	state_file_init(nowhere.c_str());
	EXPECT_FALSE(state_file_write());
	EXPECT_TRUE(log.contains("failed to create " + nowhere + ": No such file or directory"));
}

} // namespace
} // namespace qlx
