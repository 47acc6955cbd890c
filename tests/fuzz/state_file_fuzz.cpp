// state_file_fuzz.cpp — state files through the reader, with the playlist controller and
// a stand-in player thread behind it; what was restored must save and restore again to
// the same queue.
#include "core/event_pipe.h"
#include "core/idle.h"
#include "core/main.h"
#include "core/notify.h"
#include "db/song.h"
#include "fuzz/fuzz_env.h"
#include "mixer/volume.h"
#include "player/player_control.h"
#include "queue/playlist.h"
#include "queue/playlist_state.h"
#include "queue/state_file.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qlx;

namespace {

constexpr char DB_TEXT[] = "info_begin\ninfo_end\n"
                           "directory: d\nbegin: d\nsongList begin\n"
                           "key: a.mp3\nmtime: 0\nkey: b.ogg\nmtime: 0\n"
                           "songList end\nend: d\n";

// Answers the player hand-shake at once, as a player that starts every song and
// seeks anywhere.
void fake_player()
{
	for (;;) {
		notify_wait(pc.notify);
		const player_command command = pc.command;
		switch (command) {
		case PLAYER_COMMAND_NONE:
			continue;
		case PLAYER_COMMAND_EXIT:
			pc.command = PLAYER_COMMAND_NONE;
			notify_signal(main_notify);
			return;
		case PLAYER_COMMAND_STOP:
		case PLAYER_COMMAND_CLOSE_AUDIO:
			pc.next_song = nullptr;
			pc.state = PLAYER_STATE_STOP;
			break;
		case PLAYER_COMMAND_PLAY:
		case PLAYER_COMMAND_SEEK:
			pc.next_song = nullptr;
			pc.elapsed_time = float(pc.seek_where);
			pc.state = PLAYER_STATE_PLAY;
			break;
		case PLAYER_COMMAND_QUEUE:
			break;
		case PLAYER_COMMAND_CANCEL:
			pc.next_song = nullptr;
			break;
		case PLAYER_COMMAND_PAUSE:
			pc.state = pc.state == PLAYER_STATE_PLAY ? PLAYER_STATE_PAUSE
			                                         : PLAYER_STATE_PLAY;
			break;
		}
		pc.command = PLAYER_COMMAND_NONE;
		notify_signal(main_notify);
	}
}

void set_up_once()
{
	static const bool done = [] {
		// Warnings about malformed lines are expected by the thousand.
		g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *,
		                             gpointer) {},
		                          nullptr);
		fuzz::load_database(DB_TEXT);
		idle_init();
		event_pipe_init();
		main_task = std::this_thread::get_id();
		notify_init(main_notify);
		volume_init();

		pc_init(64, 8);
		pc.thread = std::thread(fake_player);
		// Before the static records it uses are destroyed.
		atexit([] { playerKill(); });
		playlist_init(&g_playlist, 32);
		return true;
	}();
	(void)done;
}

std::string queue_uris()
{
	std::string uris;
	for (unsigned i = 0; i < queue_length(&g_playlist.queue); ++i) {
		char *uri = song_get_uri(queue_get(&g_playlist.queue, i));
		uris += uri;
		uris += '\n';
		g_free(uri);
	}
	return uris;
}

void reset()
{
	playlist_clear(&g_playlist);
	playlist_set_random(&g_playlist, false);
	playlist_set_repeat(&g_playlist, false);
	playlist_set_single(&g_playlist, false);
	playlist_set_consume(&g_playlist, false);
	// The idle flags pile up unread; only the pipe's one byte is ever written.
	idle_get();
}

// The state as the state file holds it.
std::string saved()
{
	char *text = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&text, &size);
	if (fp == nullptr)
		abort();
	state_file_save(fp);
	fclose(fp);
	std::string s(text, size);
	free(text);
	return s;
}

void load(const void *data, size_t size)
{
	// fmemopen refuses an empty buffer.
	static const char empty = 0;
	FILE *fp = fmemopen(size > 0 ? const_cast<void *>(data) : (void *)&empty, size, "r");
	if (fp == nullptr)
		abort();
	state_file_load(fp);
	fclose(fp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	set_up_once();

	load(data, size);
	const std::string restored = queue_uris();
	const bool playing = g_playlist.playing;
	const std::string text = saved();
	reset();

	// What was saved brings the same queue back.
	load(text.data(), text.size());
	if (queue_uris() != restored || g_playlist.playing != playing)
		abort();
	reset();
	return 0;
}
