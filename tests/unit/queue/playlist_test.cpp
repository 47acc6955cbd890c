// playlist_test.cpp — the playlist controller against the stand-in player: what it
// sends the player, which song is current and queued, and how the queue changes.
#include "queue/playlist.h"

#include "core/idle.h"
#include "db/database.h"
#include "decoder/decoder_list.h"
#include "playlist_test_env.h"
#include "skip_missing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qlx {
namespace {

using test::playlist_test;
using test::song_name;

TEST_F(playlist_test, plays_through_the_queue_with_the_next_song_queued)
{
	fill("ABC");
	take_idle_flags();

	ASSERT_EQ(playlist_play(&pl, -1), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "play A");
	EXPECT_TRUE(pl.playing);
	EXPECT_EQ(current(), "A");

	// The player's song-start event queues the following song.
	sync();
	EXPECT_EQ(player.take(), "queue B");
	EXPECT_EQ(queued(), "B");
	expect_consistent();
	EXPECT_NE(take_idle_flags() & IDLE_PLAYER, 0u);

	end_song();
	EXPECT_EQ(current(), "B");
	EXPECT_EQ(player.take(), "queue C");
	EXPECT_NE(take_idle_flags() & IDLE_PLAYER, 0u);
	expect_consistent();

	end_song();
	EXPECT_EQ(current(), "C");
	EXPECT_EQ(player.take(), ""); // nothing follows the last song
	expect_consistent();

	// The player stops after the last song: so does the controller.
	end_song();
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(current(), "-");
	EXPECT_EQ(player.take(), "close");
	expect_consistent();
}

TEST_F(playlist_test, play_arguments)
{
	// Nothing to play: success without a word to the player.
	EXPECT_EQ(playlist_play(&pl, -1), PLAYLIST_RESULT_SUCCESS);
	EXPECT_FALSE(pl.playing);

	fill("ABC");
	EXPECT_EQ(playlist_play(&pl, 3), PLAYLIST_RESULT_BAD_RANGE);
	EXPECT_EQ(playlist_play(&pl, -2), PLAYLIST_RESULT_BAD_RANGE);
	EXPECT_EQ(playlist_play_id(&pl, 99), PLAYLIST_RESULT_NO_SUCH_SONG);
	EXPECT_EQ(playlist_play_id(&pl, -7), PLAYLIST_RESULT_NO_SUCH_SONG);
	EXPECT_EQ(player.take(), "");

	EXPECT_EQ(playlist_play_id(&pl, int(playlist_get_song_id(&pl, 2))),
	          PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "play C");

	// Without a position while paused: resume, don't restart.
	playerSetPause(true);
	EXPECT_EQ(player.take(), "pause");
	EXPECT_EQ(playlist_play(&pl, -1), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "pause");
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PLAY);
	EXPECT_EQ(playlist_play(&pl, -1), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "");

	// After a stop, play without a position starts from the current song.
	playlist_stop(&pl);
	EXPECT_EQ(player.take(), "close");
	EXPECT_EQ(current(), "C");
	EXPECT_EQ(playlist_play(&pl, -1), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "play C");
}

TEST_F(playlist_test, play_clears_the_player_error)
{
	fill("AB");
	pc.error = PLAYER_ERROR_FILE;
	start_at(1);
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
}

TEST_F(playlist_test, single_mode_stops_after_the_song_and_switches_itself_off)
{
	fill("ABC");
	playlist_set_single(&pl, true);
	EXPECT_EQ(take_idle_flags() & IDLE_OPTIONS, IDLE_OPTIONS);

	start_at(0);
	EXPECT_EQ(queued(), "-"); // single mode queues nothing

	end_song();
	EXPECT_FALSE(pl.playing);
	EXPECT_FALSE(playlist_get_single(&pl));
	EXPECT_NE(take_idle_flags() & IDLE_OPTIONS, 0u);
	EXPECT_EQ(player.take(), "close");

	// With repeat too, the song is queued again after itself.
	playlist_set_single(&pl, true);
	playlist_set_repeat(&pl, true);
	ASSERT_EQ(playlist_play(&pl, 1), PLAYLIST_RESULT_SUCCESS);
	sync();
	EXPECT_EQ(player.take(), "play B, queue B");
	end_song();
	EXPECT_EQ(current(), "B");
	EXPECT_TRUE(playlist_get_single(&pl));
	EXPECT_EQ(player.take(), "queue B");
}

TEST_F(playlist_test, next_wraps_only_with_repeat)
{
	fill("AB");
	start_at(1);
	playlist_next(&pl);
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(current(), "-");
	EXPECT_EQ(player.take(), "close");

	playlist_set_repeat(&pl, true);
	start_at(1);
	EXPECT_EQ(queued(), "A");
	playlist_next(&pl);
	EXPECT_EQ(current(), "A");
	EXPECT_EQ(player.take(), "stop, play A");

	// Not playing: nothing happens.
	playlist_stop(&pl);
	player.take();
	playlist_next(&pl);
	playlist_previous(&pl);
	EXPECT_EQ(player.take(), "");
}

TEST_F(playlist_test, previous_steps_back_early_in_a_song_and_restarts_it_later)
{
	fill("ABC");
	start_at(2);

	// 30 seconds in, with no "previous" before: the song starts again.
	pc.elapsed_time = 30;
	playlist_previous(&pl);
	EXPECT_EQ(player.take(), "stop, play C");
	EXPECT_EQ(current(), "C");

	// A second "previous" within a second always steps back.
	pc.elapsed_time = 30;
	playlist_previous(&pl);
	EXPECT_EQ(player.take(), "stop, play B");
	EXPECT_EQ(current(), "B");

	// Long after the last "previous" (no waiting in tests: as if none had been).
	pl.previous_seen = false;
	pc.elapsed_time = 30;
	playlist_previous(&pl);
	EXPECT_EQ(player.take(), "stop, play B");
	pl.previous_seen = false;
	pc.elapsed_time = 10.4f; // 10 seconds, rounded
	playlist_previous(&pl);
	EXPECT_EQ(player.take(), "stop, play A");

	// At the first song: again the first, or the last one with repeat.
	playlist_previous(&pl);
	EXPECT_EQ(player.take(), "stop, play A");
	playlist_set_repeat(&pl, true);
	EXPECT_EQ(player.take(), "queue B");
	playlist_previous(&pl);
	EXPECT_EQ(player.take(), "stop, play C");
}

TEST_F(playlist_test, consume_removes_each_song_once_the_next_one_plays)
{
	fill("ABC");
	playlist_set_consume(&pl, true);
	start_at(0);

	end_song();
	EXPECT_EQ(list(), "BC");
	EXPECT_EQ(current(), "B");
	EXPECT_EQ(playlist_get_current_song(&pl), 0);
	EXPECT_EQ(queued(), "C");
	EXPECT_EQ(player.take(), "queue C");
	expect_consistent();

	playlist_next(&pl);
	EXPECT_EQ(list(), "C");
	EXPECT_EQ(current(), "C");
	expect_consistent();

	// The last song ends: it goes too.
	end_song();
	EXPECT_EQ(list(), "");
	EXPECT_FALSE(pl.playing);
}

// A short song can begin and end before the main loop gets to the player's event: the
// controller sees the player stopped and must go on after that song, not play it again.
TEST_F(playlist_test, queued_song_that_ended_unseen_is_not_played_again)
{
	const struct {
		bool consume;
		const char *sent; // consume's deletion of B queues the next song at once
		const char *list;
	} cases[] = {{false, "play C", "ABCD"}, {true, "play C, queue D", "CD"}};
	for (const auto &c : cases) {
		const bool consume = c.consume;
		SCOPED_TRACE(consume ? "consume" : "keep");
		fill("ABCD");
		playlist_set_consume(&pl, consume);
		start_at(0);
		ASSERT_EQ(queued(), "B");

		player.end_song(); // B begins
		player.end_song(); // and ends, with nothing queued after it
		sync();
		EXPECT_EQ(player.take(), c.sent);
		EXPECT_EQ(current(), "C");
		EXPECT_EQ(list(), c.list);
		expect_consistent();

		playlist_stop(&pl);
		playlist_clear(&pl);
		player.take();
	}
}

TEST_F(playlist_test, deleting_the_current_song)
{
	struct case_ {
		const char *name;
		unsigned position;
		bool pause;
		const char *sent;
		bool playing;
		const char *current;
		const char *list;
	} cases[] = {
	        // The playing song: the following one starts at once.
	        {"playing", 1, false, "close, play C", true, "C", "AC"},
	        // The paused song: playback stays stopped on the following one.
	        {"paused", 1, true, "close", false, "C", "AC"},
	        // The last song while it plays: stopped, no current song.
	        {"last", 2, false, "close", false, "-", "AB"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		playlist_clear(&pl);
		fill("ABC");
		start_at(int(c.position));
		if (c.pause) {
			playerSetPause(true);
			player.take();
		}

		EXPECT_EQ(playlist_delete(&pl, c.position), PLAYLIST_RESULT_SUCCESS);
		EXPECT_EQ(player.take(), c.sent);
		EXPECT_EQ(pl.playing, c.playing);
		EXPECT_EQ(current(), c.current);
		EXPECT_EQ(list(), c.list);
		expect_consistent();
	}
}

TEST_F(playlist_test, deleting_the_queued_song_takes_it_from_the_player_before_it_is_freed)
{
	fill("ABC");
	start_at(0);
	ASSERT_EQ(queued(), "B");

	// The stand-in reads the song on CANCEL: freed first, the sanitizer would tell.
	EXPECT_EQ(playlist_delete(&pl, 1), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "cancel B, queue C");
	EXPECT_EQ(queued(), "C");
	expect_consistent();

	// A range with the queued song in it.
	fill("DE");
	player.take();
	EXPECT_EQ(playlist_delete_range(&pl, 1, 3), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(list(), "AE");
	EXPECT_EQ(player.take(), "cancel C, queue E");
	expect_consistent();
}

TEST_F(playlist_test, deleting_by_range_and_id)
{
	fill("ABCDE");
	EXPECT_EQ(playlist_delete_range(&pl, 5, 6), PLAYLIST_RESULT_BAD_RANGE);
	EXPECT_EQ(playlist_delete(&pl, 5), PLAYLIST_RESULT_BAD_RANGE);
	EXPECT_EQ(playlist_delete_id(&pl, 99), PLAYLIST_RESULT_NO_SUCH_SONG);

	const uint32_t version = playlist_get_version(&pl);
	EXPECT_EQ(playlist_delete_range(&pl, 3, UINT_MAX), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(list(), "ABC");
	EXPECT_EQ(playlist_get_version(&pl), version + 1); // once for the whole range

	EXPECT_EQ(playlist_delete_id(&pl, playlist_get_song_id(&pl, 1)), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(list(), "AC");

	// Deleting everything while playing stops.
	start_at(1);
	EXPECT_EQ(playlist_delete_range(&pl, 0, UINT_MAX), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(list(), "");
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(current(), "-");
	expect_consistent();
}

// A range holding the current song: the first song after it that stays takes over, as
// if the entries had gone one by one, without starting any song that is deleted too.
TEST_F(playlist_test, deleting_a_range_with_the_current_song)
{
	struct case_ {
		const char *name;
		int current;
		unsigned start, end;
		const char *mode; // "p" paused, "r" repeat, "s" single, "x" stopped before
		const char *sent;
		bool playing;
		const char *after;
		const char *list;
	} cases[] = {
	        {"playing", 1, 1, 3, "", "close, play D, queue E", true, "D", "ADE"},
	        {"paused", 1, 1, 3, "p", "close", false, "D", "ADE"},
	        {"to the end", 3, 3, 5, "", "close", false, "-", "ABC"},
	        {"to the end with repeat", 3, 3, 5, "r", "close, play A, queue B", true, "A",
	         "ABC"},
	        {"all with repeat", 2, 0, 5, "r", "close", false, "-", ""},
	        {"single", 1, 1, 3, "s", "close", false, "-", "ADE"},
	        {"stopped", 2, 1, 4, "x", "", false, "-", "AE"},
	        {"before the current song", 3, 0, 2, "", "", true, "D", "CDE"},
	        {"the queued song", 1, 2, 4, "", "cancel C, queue E", true, "B", "ABE"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		playlist_clear(&pl);
		playlist_set_repeat(&pl, strchr(c.mode, 'r') != nullptr);
		playlist_set_single(&pl, strchr(c.mode, 's') != nullptr);
		fill("ABCDE");
		start_at(c.current);
		if (strchr(c.mode, 'p') != nullptr)
			playerSetPause(true);
		if (strchr(c.mode, 'x') != nullptr)
			playlist_stop(&pl);
		player.take();
		const uint32_t version = playlist_get_version(&pl);
		take_idle_flags();

		EXPECT_EQ(playlist_delete_range(&pl, c.start, c.end), PLAYLIST_RESULT_SUCCESS);
		EXPECT_EQ(player.take(), c.sent);
		EXPECT_EQ(pl.playing, c.playing);
		EXPECT_EQ(current(), c.after);
		EXPECT_EQ(list(), c.list);
		EXPECT_EQ(playlist_get_version(&pl), version + 1);
		EXPECT_NE(take_idle_flags() & IDLE_PLAYLIST, 0u);
		expect_consistent();
	}
}

TEST_F(playlist_test, the_queued_song_is_cancelled_only_when_the_next_song_changes)
{
	fill("ABC");
	start_at(0);
	ASSERT_EQ(queued(), "B");

	struct step {
		const char *what;
		std::function<void()> edit;
		const char *sent;
		const char *queued;
	} steps[] = {
	        {"append", [&] { fill("D"); }, "", "B"},
	        {"delete a later song", [&] { playlist_delete(&pl, 3); }, "", "B"},
	        {"repeat on", [&] { playlist_set_repeat(&pl, true); }, "", "B"},
	        {"move the next song", [&] { playlist_move_range(&pl, 1, 2, 2); },
	         "cancel B, queue C", "C"},
	        {"swap two later songs", [&] { playlist_swap_songs(&pl, 1, 2); },
	         "cancel C, queue B", "B"},
	        // With repeat, B still follows the last song.
	        {"move the current song to the end", [&] { playlist_move_range(&pl, 0, 1, 2); }, "",
	         "B"},
	        {"repeat off at the end", [&] { playlist_set_repeat(&pl, false); }, "cancel B",
	         "-"},
	        {"single on at the end", [&] { playlist_set_single(&pl, true); }, "", "-"},
	        {"single and repeat", [&] { playlist_set_repeat(&pl, true); }, "queue A", "A"},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.what);
		s.edit();
		EXPECT_EQ(player.take(), s.sent);
		EXPECT_EQ(queued(), s.queued);
		expect_consistent();
	}
	EXPECT_EQ(list(), "BCA");
	EXPECT_EQ(current(), "A");
}

TEST_F(playlist_test, a_failing_song_is_skipped)
{
	fill("ABC");
	player.broken = {"B"};
	start_at(0);

	// B fails at the song border; the controller tries it once more, then goes on.
	end_song();
	EXPECT_EQ(player.take(), "play B");
	sync();
	EXPECT_EQ(player.take(), "play C");
	sync();
	EXPECT_EQ(current(), "C");
	EXPECT_TRUE(pl.playing);
	EXPECT_EQ(pl.error_count, 2u);
	expect_consistent();
}

TEST_F(playlist_test, an_error_about_an_earlier_song_does_not_fail_the_next_one)
{
	fill("AB");
	player.broken = {"A"};
	ASSERT_EQ(playlist_play(&pl, 0), PLAYLIST_RESULT_SUCCESS);
	sync(); // A failed: B plays
	sync(); // B's start
	EXPECT_EQ(current(), "B");
	EXPECT_EQ(player.take(), "play A, play B");

	// B plays to its end; the player still reports A's error.
	end_song();
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_FILE);
	EXPECT_EQ(pl.error_count, 0u);
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(current(), "-"); // the end of the list, not a give-up stop on B
}

TEST_F(playlist_test, as_many_failures_in_a_row_as_songs_stop_playback)
{
	fill("ABC");
	player.broken = {"A", "B", "C"};
	ASSERT_EQ(playlist_play(&pl, 0), PLAYLIST_RESULT_SUCCESS);
	for (int i = 0; i < 3 && pl.playing; ++i)
		sync();
	EXPECT_EQ(player.take(), "play A, play B, play C, close");
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(pl.error_count, 3u);
}

TEST_F(playlist_test, audio_errors_and_errors_after_a_seek_stop_playback)
{
	fill("ABC");
	start_at(0);
	pc.error = PLAYER_ERROR_AUDIO;
	pc.state = PLAYER_STATE_STOP;
	sync();
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(player.take(), "close");

	// A seek sets stop_on_error: the next failure stops instead of skipping.
	player.broken = {"B"};
	ASSERT_EQ(playlist_seek_song(&pl, 0, 10), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "play A at 10, queue B");
	end_song();
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(player.take(), "close");
}

TEST_F(playlist_test, seeking)
{
	fill("ABC");
	EXPECT_EQ(playlist_seek_song(&pl, 3, 1), PLAYLIST_RESULT_BAD_RANGE);
	EXPECT_EQ(playlist_seek_song_id(&pl, 99, 1), PLAYLIST_RESULT_NO_SUCH_SONG);

	// Stopped: the song is started at the target.
	EXPECT_EQ(playlist_seek_song(&pl, 1, 30), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "play B at 30, queue C");
	EXPECT_EQ(current(), "B");
	expect_consistent();

	// Within the current song: no restart; the next song is queued afresh.
	EXPECT_EQ(playlist_seek_song_id(&pl, playlist_get_song_id(&pl, 1), 50),
	          PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(player.take(), "seek B 50, queue C");
	EXPECT_EQ(getPlayerElapsedTime(), 50);
	expect_consistent();

	// The player cannot start the song. Nothing is queued (that would start playback
	// again); its stop event then ends playback.
	player.broken = {"A"};
	EXPECT_EQ(playlist_seek_song(&pl, 0, 5), PLAYLIST_RESULT_NOT_PLAYING);
	EXPECT_EQ(player.take(), "stop, play A at 5");
	expect_consistent();
	sync();
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(player.take(), "close");
}

TEST_F(playlist_test, random_on_keeps_the_playing_song_first)
{
	fill("ABCDE");
	start_at(1);
	take_idle_flags();

	playlist_set_random(&pl, true);
	EXPECT_NE(take_idle_flags() & IDLE_OPTIONS, 0u);
	EXPECT_EQ(list(), "ABCDE");
	EXPECT_EQ(pl.current, 0);
	EXPECT_EQ(order()[0], 'B');
	EXPECT_EQ(current(), "B");
	EXPECT_EQ(queued(), std::string(1, order()[1]));
	expect_consistent();

	// Off again: the identity order, with the current song's position.
	playlist_set_random(&pl, false);
	EXPECT_EQ(order(), "ABCDE");
	EXPECT_EQ(pl.current, 1);
	EXPECT_EQ(queued(), "C");
	expect_consistent();

	// Not playing, random on forgets the current song.
	playlist_stop(&pl);
	playlist_set_random(&pl, true);
	EXPECT_EQ(pl.current, -1);
}

TEST_F(playlist_test, random_with_repeat_plays_each_round_in_a_new_order)
{
	fill("ABCD");
	playlist_set_random(&pl, true);
	playlist_set_repeat(&pl, true);
	ASSERT_EQ(playlist_play(&pl, -1), PLAYLIST_RESULT_SUCCESS);
	sync();

	std::string played = current();
	for (int i = 1; i < 12; ++i) {
		end_song();
		expect_consistent();
		ASSERT_TRUE(pl.playing);
		played += current();
	}

	// Every round of four is a permutation of the queue; the rounds differ.
	std::set<std::string> rounds;
	for (size_t r = 0; r < played.size(); r += 4) {
		std::string round = played.substr(r, 4);
		rounds.insert(round);
		std::sort(round.begin(), round.end());
		EXPECT_EQ(round, "ABCD") << played;
	}
	EXPECT_GT(rounds.size(), 1u) << played;
}

TEST_F(playlist_test, single_with_repeat_repeats_the_song_in_random_mode_too)
{
	fill("ABCDE");
	playlist_set_random(&pl, true);
	playlist_set_single(&pl, true);
	playlist_set_repeat(&pl, true);
	ASSERT_EQ(playlist_play(&pl, -1), PLAYLIST_RESULT_SUCCESS);
	sync();
	ASSERT_EQ(pl.current, 0); // where a new round would begin
	const std::string song = current();
	const std::string before = order();
	for (int i = 0; i < 5; ++i) {
		EXPECT_EQ(queued(), song);
		end_song();
		EXPECT_EQ(current(), song);
	}
	EXPECT_EQ(order(), before);
}

TEST_F(playlist_test, random_play_and_append_keep_the_order)
{
	fill("ABCDE");
	playlist_set_random(&pl, true);
	const std::string before = order();

	// The chosen song moves to order 0 by an exchange; the rest stays.
	const unsigned position = 3; // D
	const size_t d = before.find('D');
	ASSERT_EQ(playlist_play(&pl, int(position)), PLAYLIST_RESULT_SUCCESS);
	sync();
	std::string expected = before;
	std::swap(expected[0], expected[d]);
	EXPECT_EQ(order(), expected);
	EXPECT_EQ(current(), "D");
	EXPECT_EQ(pl.current, 0);

	// Playing: the chosen song takes the current song's place in the order.
	const std::string playing = order();
	const size_t b = playing.find('B');
	ASSERT_EQ(playlist_play(&pl, 1), PLAYLIST_RESULT_SUCCESS);
	expected = playing;
	std::swap(expected[0], expected[b]);
	EXPECT_EQ(order(), expected);
	sync();

	// Appended songs go into the part of the order still to be played.
	for (int i = 0; i < 3; ++i) {
		const std::string uri = "http://h/" + std::string(1, char('F' + i));
		ASSERT_EQ(playlist_append_uri(&pl, uri.c_str(), nullptr), PLAYLIST_RESULT_SUCCESS);
		EXPECT_GT(order().find(char('F' + i)), size_t(pl.queued));
		expect_consistent();
	}
}

TEST_F(playlist_test, moving_keeps_the_current_song)
{
	struct case_ {
		const char *name;
		int current;
		unsigned start, end;
		int to;
		enum playlist_result result;
		const char *list;
	} cases[] = {
	        {"block down past the current song", 3, 0, 2, 2, PLAYLIST_RESULT_SUCCESS, "CDABE"},
	        {"block up past the current song", 1, 3, 5, 0, PLAYLIST_RESULT_SUCCESS, "DEABC"},
	        {"the current song itself", 1, 1, 2, 4, PLAYLIST_RESULT_SUCCESS, "ACDEB"},
	        {"to its own place", 1, 2, 4, 2, PLAYLIST_RESULT_SUCCESS, "ABCDE"},
	        // Relative: |to| places after the current song in the list without the block.
	        {"the song before, to -1", 2, 1, 2, -1, PLAYLIST_RESULT_SUCCESS, "ACBDE"},
	        {"a later song, to -1", 0, 3, 4, -1, PLAYLIST_RESULT_SUCCESS, "ADBCE"},
	        {"a block, to -1", 0, 3, 5, -1, PLAYLIST_RESULT_SUCCESS, "ADEBC"},
	        {"over songs between, to -3", 0, 1, 2, -3, PLAYLIST_RESULT_SUCCESS, "ACDBE"},
	        {"to the very end", 3, 0, 1, -2, PLAYLIST_RESULT_SUCCESS, "BCDEA"},
	        {"wrapping to the front", 3, 0, 1, -3, PLAYLIST_RESULT_SUCCESS, "ABCDE"},
	        {"a block around the current song", 2, 1, 4, -1, PLAYLIST_RESULT_SUCCESS, "ABCDE"},
	        {"relative without a current song", -1, 0, 1, -1, PLAYLIST_RESULT_BAD_RANGE,
	         "ABCDE"},
	        {"a reversed range", 0, 3, 2, 0, PLAYLIST_RESULT_BAD_RANGE, "ABCDE"},
	        {"an empty end", 0, 0, 0, 1, PLAYLIST_RESULT_BAD_RANGE, "ABCDE"},
	        {"start beyond the end", 0, 5, 6, 0, PLAYLIST_RESULT_BAD_RANGE, "ABCDE"},
	        {"end beyond the end", 0, 4, 6, 0, PLAYLIST_RESULT_BAD_RANGE, "ABCDE"},
	        {"a target past the end", 0, 3, 5, 4, PLAYLIST_RESULT_BAD_RANGE, "ABCDE"},
	        {"a relative target too far", 0, 1, 2, -6, PLAYLIST_RESULT_BAD_RANGE, "ABCDE"},
	};
	for (const bool random : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (random ? " (random)" : ""));
			playlist_stop(&pl);
			playlist_set_random(&pl, false);
			playlist_clear(&pl);
			fill("ABCDE");
			if (c.current >= 0)
				start_at(c.current);
			playlist_set_random(&pl, random);
			const std::string playing = current();

			EXPECT_EQ(playlist_move_range(&pl, c.start, c.end, c.to), c.result);
			EXPECT_EQ(list(), c.list);
			EXPECT_EQ(current(), playing);
			expect_consistent();
		}
	}

	EXPECT_EQ(playlist_move_id(&pl, 99, 0), PLAYLIST_RESULT_NO_SUCH_SONG);
}

TEST_F(playlist_test, swapping_keeps_the_current_song_and_the_random_order)
{
	fill("ABCDE");
	start_at(1);
	EXPECT_EQ(playlist_swap_songs(&pl, 1, 5), PLAYLIST_RESULT_BAD_RANGE);
	EXPECT_EQ(playlist_swap_songs_id(&pl, 0, 99), PLAYLIST_RESULT_NO_SUCH_SONG);

	EXPECT_EQ(playlist_swap_songs(&pl, 1, 3), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(list(), "ADCBE");
	EXPECT_EQ(current(), "B");
	EXPECT_EQ(queued(), "E");
	expect_consistent();

	// In random mode each song keeps its place in the play order.
	playlist_set_random(&pl, true);
	const std::string played = order();
	EXPECT_EQ(playlist_swap_songs_id(&pl, playlist_get_song_id(&pl, 0),
	                                 playlist_get_song_id(&pl, 4)),
	          PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(list(), "EDCBA");
	EXPECT_EQ(order(), played);
	EXPECT_EQ(current(), "B");
	expect_consistent();
}

TEST_F(playlist_test, shuffling_keeps_the_playing_song_in_front)
{
	fill("ABCDE");
	const uint32_t version = playlist_get_version(&pl);
	playlist_shuffle(&pl, 2, 3); // one entry: nothing to do
	playlist_shuffle(&pl, 4, 2);
	EXPECT_EQ(playlist_get_version(&pl), version);

	for (const bool random : {false, true}) {
		SCOPED_TRACE(random);
		playlist_set_random(&pl, random);
		start_at(int(list().find('C')));
		playlist_shuffle(&pl, 0, UINT_MAX);
		EXPECT_EQ(list()[0], 'C');
		EXPECT_EQ(current(), "C");
		std::string sorted = list();
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(sorted, "ABCDE");
		expect_consistent();
	}

	// Not playing: no current song any more.
	playlist_stop(&pl);
	playlist_shuffle(&pl, 0, 5);
	EXPECT_EQ(current(), "-");
}

TEST_F(playlist_test, edits_bump_the_version_and_raise_idle_events)
{
	const uint32_t v = playlist_get_version(&pl);
	fill("AB");
	EXPECT_EQ(playlist_get_version(&pl), v + 2);
	EXPECT_EQ(take_idle_flags(), IDLE_PLAYLIST);

	playlist_swap_songs(&pl, 0, 1);
	EXPECT_EQ(playlist_get_version(&pl), v + 3);
	EXPECT_EQ(take_idle_flags(), IDLE_PLAYLIST);

	// Modes raise "options" when they change, and leave the version alone.
	playlist_set_consume(&pl, true);
	EXPECT_EQ(take_idle_flags(), IDLE_OPTIONS);
	playlist_set_consume(&pl, true);
	playlist_set_repeat(&pl, false);
	EXPECT_EQ(take_idle_flags(), 0u);
	EXPECT_EQ(playlist_get_version(&pl), v + 3);

	// A stream's new title marks the playing entry changed; not while stopped.
	playlist_tag_changed(&pl);
	EXPECT_EQ(take_idle_flags(), 0u);
	start_at(1);
	take_idle_flags();
	const uint32_t before = playlist_get_version(&pl);
	playlist_tag_changed(&pl);
	EXPECT_EQ(take_idle_flags(), IDLE_PLAYLIST);
	EXPECT_EQ(playlist_get_version(&pl), before + 1);
	EXPECT_TRUE(queue_song_newer(&pl.queue, 1, before));
	EXPECT_FALSE(queue_song_newer(&pl.queue, 0, before));

	playlist_increment_version_all(&pl);
	EXPECT_TRUE(queue_song_newer(&pl.queue, 0, before + 1));
	EXPECT_EQ(take_idle_flags(), IDLE_PLAYLIST);
}

TEST_F(playlist_test, appending)
{
	unsigned id = 12345;
	EXPECT_EQ(playlist_append_uri(&pl, "d/B", &id), PLAYLIST_RESULT_SUCCESS);
	EXPECT_EQ(playlist_get_song_id(&pl, 0), id);
	EXPECT_TRUE(song_in_database(queue_get(&pl.queue, 0)));
	EXPECT_EQ(playlist_append_uri(&pl, "http://radio/stream", &id), PLAYLIST_RESULT_SUCCESS);
	EXPECT_FALSE(song_in_database(queue_get(&pl.queue, 1)));
	EXPECT_EQ(playlist_append_uri(&pl, "d/missing", nullptr), PLAYLIST_RESULT_NO_SUCH_SONG);

	fill("CDEFGH");
	ASSERT_EQ(playlist_get_length(&pl), MAX_LENGTH);
	// Full: refused, and the song made for the URI does not leak.
	EXPECT_EQ(playlist_append_uri(&pl, "http://h/I", nullptr), PLAYLIST_RESULT_TOO_LARGE);
	EXPECT_EQ(playlist_append_uri(&pl, "d/A", nullptr), PLAYLIST_RESULT_TOO_LARGE);
}

TEST_F(playlist_test, a_vanished_database_song_leaves_the_queue_and_the_player)
{
	song *a = db_get_song("d/A");
	ASSERT_NE(a, nullptr);
	playlist_append_uri(&pl, "d/A", nullptr);
	playlist_append_uri(&pl, "d/B", nullptr);
	playlist_append_uri(&pl, "d/A", nullptr);
	start_at(0);
	pc.errored_song = a;
	pc.error = PLAYER_ERROR_FILE;

	playlist_delete_song(&pl, a);
	EXPECT_EQ(list(), "B");
	EXPECT_EQ(current(), "B");
	EXPECT_EQ(player.take(), "close, play B");
	EXPECT_EQ(pc.errored_song.load(), nullptr);
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
	expect_consistent();
}

TEST_F(playlist_test, clearing_stops_and_tells_the_player_about_freed_songs)
{
	fill("AB");
	start_at(0);
	pc.errored_song = queue_get(&pl.queue, 1);
	pc.error = PLAYER_ERROR_FILE;

	playlist_clear(&pl);
	EXPECT_EQ(player.take(), "close");
	EXPECT_EQ(playlist_get_length(&pl), 0u);
	EXPECT_EQ(current(), "-");
	EXPECT_FALSE(pl.playing);
	EXPECT_EQ(pc.errored_song.load(), nullptr);
}

TEST_F(playlist_test, next_song_position)
{
	fill("ABC");
	EXPECT_EQ(playlist_get_next_song(&pl), -1);
	start_at(2);
	EXPECT_EQ(playlist_get_next_song(&pl), -1);
	playlist_set_repeat(&pl, true);
	EXPECT_EQ(playlist_get_next_song(&pl), 0);
	playlist_set_single(&pl, true);
	EXPECT_EQ(playlist_get_next_song(&pl), 2);
	playlist_set_repeat(&pl, false);
	EXPECT_EQ(playlist_get_next_song(&pl), -1);
}

// Local files outside the database: only for the owner, or when readable by all.
class playlist_file_test : public playlist_test {
protected:
	void SetUp() override
	{
		playlist_test::SetUp();
		const char *fixtures = getenv("QLX_FIXTURES");
		if (fixtures == nullptr)
			QLX_SKIP_MISSING() << "QLX_FIXTURES is not set";
		source = std::string(fixtures) + "/flac/s16m.oga";
		if (access(source.c_str(), R_OK) != 0)
			QLX_SKIP_MISSING() << "no fixture " << source;
		decoder_plugin_init_all();
		decoders = true;

		const unique_gchar tmp(g_dir_make_tmp("qlx-playlist-XXXXXX", nullptr));
		dir = tmp.get();
	}

	void TearDown() override
	{
		if (!dir.empty())
			test::remove_tree(dir);
		if (decoders)
			decoder_plugin_deinit_all();
		playlist_test::TearDown();
	}

	std::string copy(const std::string &name, mode_t mode)
	{
		const std::string path = dir + "/" + name;
		std::ifstream in(source, std::ios::binary);
		std::ofstream out(path, std::ios::binary);
		out << in.rdbuf();
		out.close();
		chmod(path.c_str(), mode);
		return path;
	}

	std::string source, dir;
	bool decoders = false;
};

TEST_F(playlist_file_test, access_rules)
{
	const std::string shared = copy("shared.oga", 0644);
	const std::string secret = copy("secret.oga", 0600);
	const std::string fifo = dir + "/pipe.oga";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
	ASSERT_EQ(mkdir((dir + "/x:").c_str(), 0755), 0);
	const std::string scheme = copy("x:/s.oga", 0644);
	const std::string odd = dir + "/x://s.oga";
	const std::string sub = dir + "/sub";
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	const unsigned owner = geteuid();
	const int other = int(owner) + 1000;

	struct case_ {
		std::string path;
		int uid;
		enum playlist_result result;
	} cases[] = {
	        {shared, -1, PLAYLIST_RESULT_DENIED}, // a TCP client
	        {shared, 0, PLAYLIST_RESULT_DENIED},
	        {dir + "/missing.oga", other, PLAYLIST_RESULT_ERRNO},
	        {secret, other, PLAYLIST_RESULT_DENIED},
	        {shared, other, PLAYLIST_RESULT_SUCCESS},
	        // Neither blocks on a FIFO nor mistakes a path for a URI.
	        {fifo, other, PLAYLIST_RESULT_NO_SUCH_SONG},
	        {odd, other, PLAYLIST_RESULT_NO_SUCH_SONG},
	        {sub, other, PLAYLIST_RESULT_NO_SUCH_SONG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path + " uid " + std::to_string(c.uid));
		EXPECT_EQ(playlist_append_file(&pl, c.path.c_str(), c.uid, nullptr), c.result);
	}

	// The owner may add a file that others cannot read.
	if (owner > 0) {
		unsigned id;
		EXPECT_EQ(playlist_append_file(&pl, secret.c_str(), int(owner), &id),
		          PLAYLIST_RESULT_SUCCESS);
	} else {
		ASSERT_EQ(chown(secret.c_str(), 4242, 4242), 0);
		unsigned id;
		EXPECT_EQ(playlist_append_file(&pl, secret.c_str(), 4242, &id),
		          PLAYLIST_RESULT_SUCCESS);
		EXPECT_EQ(playlist_get_song_id(&pl, playlist_get_length(&pl) - 1), id);
	}

	const song *added = queue_get(&pl.queue, 0);
	EXPECT_FALSE(song_in_database(added));
	EXPECT_EQ(std::string(added->url), shared);
	EXPECT_NE(added->tag, nullptr);
	(void)scheme;
}

} // namespace
} // namespace qlx
