// output_all.h — the set of all configured outputs, playing the chunks of one shared
// pipe. Whole-set operations come from one controlling thread at a time: the main
// thread at start-up and shutdown, the player thread during playback.
#pragma once
#include "pcm/audio_format.h"

namespace qlx {

struct audio_output;
struct music_buffer;
struct music_chunk;
struct notify;

// Creates an output per "audio_output" block (or one auto-detected output). Failures
// are fatal. `player_notify` is the player's notify: output threads signal it whenever
// they stop playing, and audio_output_all_wait sleeps on it.
void audio_output_all_init(notify &player_notify);
void audio_output_all_finish();

unsigned audio_output_count();
audio_output *audio_output_get(unsigned i);        // i < audio_output_count()
audio_output *audio_output_find(const char *name); // nullptr when none has that name

// Opens every enabled output for chunks of `format` taken from `buffer`, retrying
// failed outputs at once. False when none could be opened (the set is then closed).
bool audio_output_all_open(const audio_format &format, music_buffer *buffer);

// Queues the chunk for every open output (opening newly enabled outputs, closing
// disabled ones, retrying failed ones after their delay). False when no output is
// usable: the chunk then stays with the caller. Without `wake`, the output threads are
// not woken for it: the caller wakes them with audio_output_all_wake before it does
// anything else.
bool audio_output_all_play(music_chunk *chunk, bool wake = true);

// Wakes every open output's thread to play what is queued.
void audio_output_all_wake();

// Returns chunks that every open output has finished to the pool; the result is the
// number of chunks still queued.
unsigned audio_output_all_check();

// True if fewer than `threshold` chunks are queued; otherwise waits once on the
// player's notify and tells whether that is so now.
bool audio_output_all_wait(unsigned threshold);

void audio_output_all_pause();
// Drops what every open output has queued, then empties the shared pipe.
void audio_output_all_cancel();
void audio_output_all_close();

// Once every chunk is played: the open outputs start playing out what their devices
// hold, without waiting for it. Each output's thread signals the player's notify when
// its device is empty, a command stops it or more chunks come.
void audio_output_all_drain();
// No output is draining any more.
bool audio_output_all_drained();

// False if i is out of range. The device is opened or closed at the next play or open.
bool audio_output_enable_index(unsigned i);
bool audio_output_disable_index(unsigned i); // also closes the output's mixer

} // namespace qlx
