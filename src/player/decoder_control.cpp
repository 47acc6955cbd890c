// decoder_control.cpp — the command hand-shakes between the player and decoder threads.
#define G_LOG_DOMAIN "decoder"
#include "player/decoder_control.h"

#include "core/notify.h"

#include <cassert>

namespace qlx {

decoder_control dc;

namespace {

using dc_lock = std::unique_lock<std::mutex>;

// The decoder thread may be asleep on cond; it signals `client` once it has taken the
// command. The lock is never held while waiting on the player's notify.
void dc_command_wait_locked(notify &client, dc_lock &lock)
{
	while (dc.command != DECODE_COMMAND_NONE) {
		dc.cond.notify_one();
		lock.unlock();
		notify_wait(client);
		lock.lock();
	}
}

void dc_command_locked(notify &client, dc_lock &lock, decoder_command command)
{
	dc.command = command;
	dc_command_wait_locked(client, lock);
}

void dc_command_async_locked(decoder_command command)
{
	dc.command = command;
	dc.cond.notify_one();
}

} // namespace

void dc_init()
{
	const std::lock_guard lock(dc.mutex);
	dc.state = DECODE_STATE_STOP;
	dc.command = DECODE_COMMAND_NONE;
	dc.quit = false;
	dc.seek_error = false;
	dc.seekable = false;
	dc.seek_where = 0;
	dc.start_where = 0;
	audio_format_clear(dc.in_audio_format);
	audio_format_clear(dc.out_audio_format);
	dc.current_song = nullptr;
	dc.next_song = nullptr;
	dc.total_time = 0;
	dc.buffer = nullptr;
	dc.pipe = nullptr;
	dc.client_notify = nullptr;
}

void dc_deinit()
{
	// The mutex and condition live as long as the record; nothing to free, but no
	// thread may be left using them.
	assert(!dc.thread.joinable());
}

void dc_start(notify &client, const song *song, double where)
{
	assert(dc.pipe != nullptr);
	assert(song != nullptr);

	dc_lock lock(dc.mutex);
	dc.next_song = song;
	dc.start_where = where;
	// Until a start at a position says otherwise, the song stands at its beginning.
	dc.seek_where = 0;
	dc.seek_error = false;
	dc_command_locked(client, lock, DECODE_COMMAND_START);
}

void dc_start_async(const song *song, double where)
{
	assert(dc.pipe != nullptr);
	assert(song != nullptr);

	const std::lock_guard lock(dc.mutex);
	dc.next_song = song;
	dc.start_where = where;
	// Until a start at a position says otherwise, the song stands at its beginning.
	dc.seek_where = 0;
	dc.seek_error = false;
	dc_command_async_locked(DECODE_COMMAND_START);
}

void dc_stop(notify &client)
{
	dc_lock lock(dc.mutex);

	// Replacing a command the thread has not taken yet cancels it.
	if (dc.command != DECODE_COMMAND_NONE)
		dc_command_locked(client, lock, DECODE_COMMAND_STOP);

	if (dc.state == DECODE_STATE_START || dc.state == DECODE_STATE_DECODE)
		dc_command_locked(client, lock, DECODE_COMMAND_STOP);
}

bool dc_seek(notify &client, double where)
{
	assert(dc.state != DECODE_STATE_START);
	assert(where >= 0.0);

	dc_lock lock(dc.mutex);
	if (dc.state == DECODE_STATE_STOP || dc.state == DECODE_STATE_ERROR || !dc.seekable)
		return false;

	dc.seek_where = where;
	dc.seek_error = false;
	dc_command_locked(client, lock, DECODE_COMMAND_SEEK);
	return !dc.seek_error;
}

void dc_quit()
{
	assert(dc.thread.joinable());

	{
		const std::lock_guard lock(dc.mutex);
		dc.quit = true;
		dc_command_async_locked(DECODE_COMMAND_STOP);
	}

	dc.thread.join();
}

void dc_command_wait(notify &client)
{
	dc_lock lock(dc.mutex);
	dc_command_wait_locked(client, lock);
}

} // namespace qlx
