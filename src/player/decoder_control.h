// decoder_control.h — the decoder control record `dc`: the commands the player thread
// sends to the decoder thread, and the decoder's state as the player sees it.
//
// Every function here except dc_init/dc_deinit (main thread) is called by the player
// thread. The `notify` argument is the player's own notify: it sleeps on it while the
// decoder works on a command, and the decoder thread signals it.
#pragma once
#include "pcm/audio_format.h"
#include "player/decoder_command.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qlx {

struct music_buffer;
struct music_pipe;
struct notify;
struct song;

enum decoder_state : uint8_t {
	DECODE_STATE_STOP = 0,   // idle; the last song finished or was stopped
	DECODE_STATE_START = 1,  // a song was opened, no plug-in has announced its format
	DECODE_STATE_DECODE = 2, // a plug-in called decoder_initialized and produces PCM
	DECODE_STATE_ERROR = 3,  // idle; the last song failed to open or no plug-in took it
};

struct decoder_control {
	std::thread thread; // not joinable while no decoder thread runs

	// Guards state and command changes, the fields below that both threads touch
	// (quit, seek_error, seekable, the formats, total_time, current_song) and the
	// decoder thread's waiting on cond.
	std::mutex mutex;
	// The decoder thread waits on it for commands and for free chunks.
	std::condition_variable cond;

	// Both are written under mutex; the plug-in side reads them without it.
	std::atomic<decoder_state> state{DECODE_STATE_STOP};
	std::atomic<decoder_command> command{DECODE_COMMAND_NONE};

	bool quit = false;
	bool seek_error = false; // the plug-in failed the last seek, or it found no song
	bool seekable = false;   // the current song can seek
	double seek_where = 0;   // seconds
	// Where the next START begins, seconds: the decoder seeks there before it passes
	// on any PCM. 0: at the start.
	double start_where = 0;

	audio_format in_audio_format{};  // what the plug-in produces
	audio_format out_audio_format{}; // what goes into chunks

	const song *current_song = nullptr; // decoding runs or last ran on it
	const song *next_song = nullptr;    // what the next START decodes

	float total_time = 0; // seconds; 0 when the plug-in does not know

	// Set by the player while the decoder is idle or before sending a command.
	music_buffer *buffer = nullptr;
	music_pipe *pipe = nullptr; // nullptr while no decoding is wanted

	// The player's notify, which the decoder thread signals after every command
	// acknowledgement, state change and pushed chunk. Set by decoder_thread_start.
	notify *client_notify = nullptr;
};

extern decoder_control dc;

// Main thread, once at start-up and at shutdown.
void dc_init();
void dc_deinit();

// Queries for the player, which holds dc.mutex around them.
inline bool decoder_is_idle()
{
	const decoder_state state = dc.state;
	return (state == DECODE_STATE_STOP || state == DECODE_STATE_ERROR) &&
	       dc.command != DECODE_COMMAND_START;
}

inline bool decoder_is_starting()
{
	return dc.command == DECODE_COMMAND_START || dc.state == DECODE_STATE_START;
}

inline bool decoder_has_failed()
{
	// Besides NONE, only the SEEK of a START at a position may be pending (in DECODE).
	assert(dc.command == DECODE_COMMAND_NONE || dc.state == DECODE_STATE_DECODE);
	return dc.state == DECODE_STATE_ERROR;
}

// A seek target within a song of `total_time` seconds (0: unknown): past the end is
// 0.1 s before it, below zero is zero.
inline double decoder_seek_target(double where, float total_time)
{
	if (total_time > 0 && where > total_time)
		where = total_time - 0.1;
	return where < 0 ? 0 : where;
}

// The song being decoded while the state is START or DECODE, else nullptr.
inline const song *decoder_current_song()
{
	const decoder_state state = dc.state;
	return state == DECODE_STATE_START || state == DECODE_STATE_DECODE ? dc.current_song
	                                                                   : nullptr;
}

// Sets next_song and sends START; returns once the song's input stream is open (or
// failed to open), before anything is decoded. dc.pipe must be set. With `where` > 0 the
// song begins there: once the plug-in has announced its format the decoder sends itself
// a SEEK to it (dc_command_wait, then seek_error, tell how it went), so nothing before
// it reaches the pipe.
void dc_start(notify &client, const song *song, double where = 0);

// The same without waiting for the acknowledgement.
void dc_start_async(const song *song, double where = 0);

// Cancels a command the decoder has not taken yet, then stops the running song.
// The decoder is idle afterwards.
void dc_stop(notify &client);

// Seeks the song being decoded to `where` seconds (>= 0). False at once when the
// decoder is idle or the song cannot seek, and when the plug-in failed to seek.
bool dc_seek(notify &client, double where);

// Makes the decoder thread exit and joins it.
void dc_quit();

// Waits until the pending command is acknowledged.
void dc_command_wait(notify &client);

} // namespace qlx
