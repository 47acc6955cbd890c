// audio_config.h — the forced output format ("audio_output_format"): when set, every
// decoder's PCM is converted to it. Set up and torn down on the main thread; read by the
// decoder thread.
#pragma once
#include "pcm/audio_format.h"

namespace qlx {

// Parses the setting (a bad value is fatal) and tells the decoder API about it.
void initAudioConfig();
void finishAudioConfig();

// out = the forced format if one is set, else in.
void getOutputAudioFormat(const audio_format &in, audio_format &out);

} // namespace qlx
