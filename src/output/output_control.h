// output_control.h — drives one output's thread from the controlling thread (main thread
// at start-up and shutdown, player thread during playback), one caller at a time.
#pragma once
#include "pcm/audio_format.h"

namespace qlx {

struct audio_output;
struct music_pipe;

// Opens an enabled output (unless it failed less than 10 s ago), closes a disabled one.
// True when the output is open and usable.
bool audio_output_update(audio_output *ao, const audio_format &format, music_pipe *mp);

// New chunks are in the pipe.
void audio_output_play(audio_output *ao);

void audio_output_pause(audio_output *ao);  // does not wait
void audio_output_cancel(audio_output *ao); // does not wait
void audio_output_close(audio_output *ao);

// The drain starts when this returns; audio_output_drained tells when it has ended.
void audio_output_drain(audio_output *ao);
bool audio_output_drained(audio_output *ao);

// Closes, ends the thread, frees the mixer, the plugin instance and the filter chain.
void audio_output_finish(audio_output *ao);

} // namespace qlx
