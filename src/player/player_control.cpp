// player_control.cpp — the main thread's side of the player: commands and status.
#define G_LOG_DOMAIN "player_thread"
#include "player/player_control.h"

#include "core/free_with.h"
#include "core/idle.h"
#include "core/main.h"
#include "db/db_hooks.h"
#include "db/song.h"
#include "player/player_thread.h"

#include <glib.h>

#include <cassert>
#include <cstdio>
#include <system_error>

namespace qlx {

// Carries commands from the main thread to the player thread and reads the playback status back,
// all through this one record. A caller stores the arguments first, then the command, and sleeps
// on main_notify until the command slot is empty again, so one command is in flight at a time.
// Status comes back in atomics, except the audio format and the total play time, which are copied
// under status_mutex. pc_init comes before player_create, and playerKill must have joined the
// thread before pc_deinit.
player_control pc;

namespace {

// The player thread sets the command back to NONE (or, for a late CANCEL, to STOP,
// which it finishes in its turn) and signals main_notify.
void player_send_command(player_command command)
{
	assert(pc.command == PLAYER_COMMAND_NONE);

	// Stored after the arguments: seek_where is a plain double, and this atomic store is what
	// makes it visible to the thread that reads the command.
	pc.command = command;
	// A wake-up alone does not prove that the command is done, so the slot is tested again after
	// each one.
	while (pc.command != PLAYER_COMMAND_NONE) {
		notify_signal(pc.notify);
		notify_wait(main_notify);
	}
}

} // namespace

void pc_init(unsigned buffer_chunks, unsigned buffered_before_play)
{
	pc.buffer_chunks = buffer_chunks;
	pc.buffered_before_play = buffered_before_play;

	notify_init(pc.notify);
	pc.command = PLAYER_COMMAND_NONE;
	pc.state = PLAYER_STATE_STOP;
	pc.error = PLAYER_ERROR_NONE;
	pc.bit_rate = 0;
	{
		const std::lock_guard lock(pc.status_mutex);
		audio_format_clear(pc.audio_format);
		pc.total_play_time = 0;
	}
	pc.total_time = 0;
	pc.elapsed_time = 0;
	pc.next_song = nullptr;
	pc.queued_begun = false;
	pc.seek_song = nullptr;
	pc.errored_song = nullptr;
	pc.seek_where = 0;
	pc.cross_fade_seconds = 0;

	// "stats" reports the play time through the database's hooks.
	db_hooks hooks = db_get_hooks();
	// Only this hook is changed in the copy, so the others are written back as they were.
	hooks.total_play_time = getPlayerTotalPlayTime;
	db_set_hooks(hooks);
}

void pc_deinit()
{
	assert(!pc.thread.joinable());

	db_hooks hooks = db_get_hooks();
	hooks.total_play_time = nullptr;
	db_set_hooks(hooks);

	notify_deinit(pc.notify);
}

void player_create()
{
	assert(!pc.thread.joinable());

	try {
		pc.thread = std::thread(player_task);
	} catch (const std::system_error &e) {
		g_error("Failed to spawn player task: %s", e.what());
	}
}

void playerPlay(song *song, float seconds)
{
	assert(song != nullptr);

	// STOP returns only when the player has finished it, so next_song is not replaced under a
	// running song.
	if (pc.state != PLAYER_STATE_STOP)
		player_send_command(PLAYER_COMMAND_STOP);

	pc.next_song = song;
	pc.seek_where = seconds;
	player_send_command(PLAYER_COMMAND_PLAY);

	idle_add(IDLE_PLAYER);
}

void playerPause()
{
	if (pc.state == PLAYER_STATE_STOP)
		return;

	player_send_command(PLAYER_COMMAND_PAUSE);
	idle_add(IDLE_PLAYER);
}

void playerSetPause(bool pause)
{
	const player_state state = pc.state;
	// PAUSE is a toggle, so it is sent only when the state differs from the wanted one; a stopped
	// player matches neither case.
	if ((state == PLAYER_STATE_PLAY && pause) || (state == PLAYER_STATE_PAUSE && !pause))
		playerPause();
}

void playerKill()
{
	assert(pc.thread.joinable());

	player_send_command(PLAYER_COMMAND_EXIT);
	pc.thread.join();

	idle_add(IDLE_PLAYER);
}

void playerWait()
{
	player_send_command(PLAYER_COMMAND_CLOSE_AUDIO);
	idle_add(IDLE_PLAYER);
}

void queueSong(song *song)
{
	assert(song != nullptr);
	assert(pc.next_song == nullptr);

	pc.next_song = song;
	// Reset before QUEUE is sent: once the player has the command it may set the flag, and a later
	// reset would lose that.
	pc.queued_begun = false;
	player_send_command(PLAYER_COMMAND_QUEUE);
}

void pc_cancel()
{
	player_send_command(PLAYER_COMMAND_CANCEL);
}

bool pc_seek(song *song, float seconds)
{
	assert(song != nullptr);

	if (pc.state == PLAYER_STATE_STOP)
		return false;

	// This slot also carries the answer, since playback can end after the state test above. The
	// exchange below reads it and leaves it empty either way.
	pc.seek_song = song;
	pc.seek_where = seconds;
	player_send_command(PLAYER_COMMAND_SEEK);
	assert(pc.next_song == nullptr);

	// Still there: the run had ended before the player took the command.
	if (pc.seek_song.exchange(nullptr) != nullptr)
		return false;

	idle_add(IDLE_PLAYER);
	return true;
}

void pc_song_deleted(const song *song)
{
	// getPlayerErrorStr follows this pointer to get the URI, so it must not outlive the song.
	if (pc.errored_song == song) {
		pc.errored_song = nullptr;
		pc.error = PLAYER_ERROR_NONE;
	}
}

player_state getPlayerState()
{
	return pc.state;
}

player_error getPlayerError()
{
	return pc.error;
}

uint16_t getPlayerBitRate()
{
	return pc.bit_rate;
}

float getPlayerCrossFade()
{
	return pc.cross_fade_seconds;
}

double getPlayerTotalPlayTime()
{
	const std::lock_guard lock(pc.status_mutex);
	return pc.total_play_time;
}

audio_format getPlayerAudioFormat()
{
	const std::lock_guard lock(pc.status_mutex);
	return pc.audio_format;
}

int getPlayerElapsedTime()
{
	// The cast truncates, so adding a half rounds: 2.4 becomes 2.9 and gives 2, 2.5 becomes 3.0
	// and gives 3.
	return int(pc.elapsed_time + 0.5f);
}

int getPlayerTotalTime()
{
	return int(pc.total_time + 0.5f);
}

void clearPlayerError()
{
	pc.error = PLAYER_ERROR_NONE;
}

const char *getPlayerErrorStr()
{
	// The longest URI plus the message's words.
	static char error[4160];

	switch (pc.error.load()) {
	case PLAYER_ERROR_NONE:
		return nullptr;

	case PLAYER_ERROR_FILE: {
		const song *song = pc.errored_song;
		// Without a song the message quotes an empty name. The string is allocated in both cases
		// because unique_gchar frees it on return, after snprintf has copied it.
		const unique_gchar uri(song != nullptr ? song_get_uri(song) : g_strdup(""));
		snprintf(error, sizeof(error), "problems decoding \"%s\"", uri.get());
		return error;
	}

	case PLAYER_ERROR_AUDIO:
		snprintf(error, sizeof(error), "problems opening audio device");
		return error;
	}

	return nullptr;
}

void setPlayerCrossFade(float seconds)
{
	pc.cross_fade_seconds = seconds < 0 ? 0 : seconds;
	idle_add(IDLE_OPTIONS);
}

} // namespace qlx
