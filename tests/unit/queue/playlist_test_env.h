// playlist_test_env.h — the playlist controller against a stand-in player thread that
// answers the real player-control hand-shake at once and records every command, plus a
// small database and helpers to fill the queue.
#pragma once
#include "core/main.h"
#include "core/notify.h"
#include "db/song.h"
#include "player/player_control.h"
#include "queue/playlist.h"
#include "unit/db/database_test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qlx::test {

// The short name of a test song: the last path component of its URI.
inline std::string song_name(const song *song)
{
	const char *slash = strrchr(song->url, '/');
	return slash != nullptr ? slash + 1 : song->url;
}

// Serves pc.command like the player thread, without decoding anything: PLAY starts the
// song at once (or fails on a song named in `broken`), QUEUE keeps the song pending,
// CANCEL drops it (or, once it has begun, stops), SEEK switches songs and jumps.
// Commands are recorded as "play A", "queue B", "cancel B", "seek A 30", "pause",
// "stop", "close". Between commands the test moves playback on with the helpers, which
// change pc the way the player thread does.
class fake_player {
public:
	void start()
	{
		pc_init(64, 8);
		pc.thread = std::thread([this] { run(); });
	}

	void finish() { playerKill(); }

	// The commands since the last take, joined by ", ".
	std::string take()
	{
		const std::lock_guard lock(mutex_);
		std::string text;
		for (const auto &entry : log_)
			text += (text.empty() ? "" : ", ") + entry;
		log_.clear();
		return text;
	}

	// The song the player plays; nullptr when stopped.
	const song *playing() const { return playing_; }

	// Songs that fail to decode.
	std::set<std::string> broken;

	// The current song ends: the player goes on with the queued song (and would post
	// the playlist event), or stops when none is queued.
	void end_song()
	{
		song *next = pc.next_song;
		if (next != nullptr && broken.count(song_name(next)) == 0) {
			playing_ = next;
			pc.next_song = nullptr;
			pc.queued_begun = true;
			pc.elapsed_time = 0;
			return;
		}
		if (next != nullptr) {
			pc.errored_song = next;
			pc.error = PLAYER_ERROR_FILE;
			pc.next_song = nullptr;
		}
		playing_ = nullptr;
		pc.state = PLAYER_STATE_STOP;
	}

	// The outputs fail while playing.
	void fail_audio()
	{
		pc.errored_song = playing_;
		pc.error = PLAYER_ERROR_AUDIO;
		pc.state = PLAYER_STATE_PAUSE;
	}

private:
	void record(std::string entry)
	{
		const std::lock_guard lock(mutex_);
		log_.push_back(std::move(entry));
	}

	void start_song(song *song)
	{
		pc.next_song = nullptr;
		pc.elapsed_time = 0;
		if (broken.count(song_name(song)) != 0) {
			pc.errored_song = song;
			pc.error = PLAYER_ERROR_FILE;
			playing_ = nullptr;
			pc.state = PLAYER_STATE_STOP;
			return;
		}
		playing_ = song;
		pc.state = PLAYER_STATE_PLAY;
	}

	void stop()
	{
		playing_ = nullptr;
		pc.next_song = nullptr;
		pc.state = PLAYER_STATE_STOP;
	}

	void run()
	{
		for (;;) {
			notify_wait(pc.notify);
			const player_command command = pc.command;
			bool exit = false;

			switch (command) {
			case PLAYER_COMMAND_NONE:
				continue;
			case PLAYER_COMMAND_EXIT:
				record("exit");
				exit = true;
				break;
			case PLAYER_COMMAND_STOP:
				record("stop");
				stop();
				break;
			case PLAYER_COMMAND_CLOSE_AUDIO:
				record("close");
				stop();
				break;
			case PLAYER_COMMAND_PLAY:
				record("play " + song_name(pc.next_song) +
				       (pc.seek_where > 0
				                ? " at " + std::to_string(int(pc.seek_where))
				                : std::string()));
				start_song(pc.next_song);
				if (pc.state == PLAYER_STATE_PLAY)
					pc.elapsed_time = float(pc.seek_where); // it begins there
				break;
			case PLAYER_COMMAND_QUEUE:
				// Reads the song, so that a song freed too early shows up under
				// the address sanitizer.
				record("queue " + song_name(pc.next_song));
				if (pc.state == PLAYER_STATE_STOP) {
					start_song(pc.next_song);
					pc.queued_begun = pc.state == PLAYER_STATE_PLAY;
				}
				break;
			case PLAYER_COMMAND_CANCEL:
				if (pc.next_song == nullptr) {
					record("cancel late");
					stop();
				} else {
					record("cancel " + song_name(pc.next_song));
					pc.next_song = nullptr;
				}
				break;
			case PLAYER_COMMAND_PAUSE:
				record("pause");
				pc.state = pc.state == PLAYER_STATE_PLAY ? PLAYER_STATE_PAUSE
				                                         : PLAYER_STATE_PLAY;
				break;
			case PLAYER_COMMAND_SEEK:
				record("seek " + song_name(pc.seek_song) + " " +
				       std::to_string(int(pc.seek_where)));
				pc.next_song = nullptr;
				if (pc.state == PLAYER_STATE_STOP)
					break; // not taken
				playing_ = pc.seek_song.exchange(nullptr);
				pc.elapsed_time = float(pc.seek_where);
				break;
			}

			pc.command = PLAYER_COMMAND_NONE;
			notify_signal(main_notify);
			if (exit)
				return;
		}
	}

	std::mutex mutex_;
	std::vector<std::string> log_; // guarded by mutex_
	std::atomic<song *> playing_{nullptr};
};

// A database of songs "d/A" … "d/E" (tagged with artist and title), the controller with
// a queue of MAX_LENGTH entries, and the fake player.
class playlist_test : public database_test {
protected:
	static constexpr unsigned MAX_LENGTH = 8;

	void SetUp() override
	{
		database_test::SetUp();
		load_db_text(std::string(DB_HEADER) +
		             "directory: d\nbegin: d\nsongList begin\n"
		             "key: A\nTime: 100\nArtist: Abba\nTitle: Waterloo\nmtime: 0\n"
		             "key: B\nTime: 100\nArtist: Beatles\nTitle: Help\nmtime: 0\n"
		             "key: C\nTime: 100\nArtist: Cream\nTitle: Crossroads\nmtime: 0\n"
		             "key: D\nTime: 100\nArtist: Doors\nTitle: Break on Through\n"
		             "mtime: 0\n"
		             "key: E\nTime: 100\nArtist: Eagles\nTitle: Hotel\nmtime: 0\n"
		             "songList end\nend: d\n");
		notify_init(main_notify);
		player.start();
		// The command handlers work on g_playlist: so does every test.
		playlist_init(&pl, MAX_LENGTH);
		// Deterministic shuffles; tests check properties, not sequences.
		pl.queue.rand.reset(g_rand_new_with_seed(4711));
		take_idle_flags();
	}

	void TearDown() override
	{
		playlist_stop(&pl);
		player.finish();
		playlist_finish(&pl);
		pc_deinit();
		notify_deinit(main_notify);
		database_test::TearDown();
	}

	// Appends remote songs named by the letters: "http://h/A" and so on.
	void fill(const char *names)
	{
		for (const char *p = names; *p != '\0'; ++p) {
			const std::string uri = std::string("http://h/") + *p;
			ASSERT_EQ(playlist_append_uri(&pl, uri.c_str(), nullptr),
			          PLAYLIST_RESULT_SUCCESS);
		}
	}

	// Names in list order.
	std::string list() const
	{
		std::string text;
		for (unsigned i = 0; i < queue_length(&pl.queue); ++i)
			text += song_name(queue_get(&pl.queue, i));
		return text;
	}

	// Names in play order.
	std::string order() const
	{
		std::string text;
		for (unsigned i = 0; i < queue_length(&pl.queue); ++i)
			text += song_name(
			        queue_get(&pl.queue, queue_order_to_position(&pl.queue, i)));
		return text;
	}

	std::string current() const
	{
		const int position = playlist_get_current_song(&pl);
		return position < 0 ? "-" : song_name(queue_get(&pl.queue, unsigned(position)));
	}

	std::string queued() const
	{
		const song *song = playlist_get_queued_song(&pl);
		return song == nullptr ? "-" : song_name(song);
	}

	// The player thread posts the playlist event: the main loop runs playlist_sync.
	void sync() { playlist_sync(&pl); }

	// Plays from position `position` and answers the player's song-start event.
	void start_at(int position)
	{
		ASSERT_EQ(playlist_play(&pl, position), PLAYLIST_RESULT_SUCCESS);
		sync();
		player.take();
	}

	// The current song ends and the player's event is answered.
	void end_song()
	{
		player.end_song();
		sync();
	}

	// The controller's invariant between calls.
	void expect_consistent() const
	{
		EXPECT_EQ(pl.queued < 0, pc.next_song.load() == nullptr);
		if (pl.queued >= 0) {
			EXPECT_EQ(playlist_get_queued_song(&pl), pc.next_song.load());
		}
		if (pl.playing) {
			ASSERT_GE(pl.current, 0);
			ASSERT_LT(unsigned(pl.current), queue_length(&pl.queue));
		}
	}

	fake_player player;
	struct playlist &pl = g_playlist;
};

} // namespace qlx::test
