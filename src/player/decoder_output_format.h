// decoder_output_format.h — the format decoded PCM is converted to before it enters a
// chunk. The forced "audio_output_format" belongs to the output framework; it tells
// the decoder API about it by installing its lookup here at start-up.
#pragma once
#include "pcm/audio_format.h"

namespace qlx {

// out = the forced format if one is configured, else in.
using output_format_source = void (*)(const audio_format &in, audio_format &out);

// Installed before the decoder thread starts (main thread), or by tests while the
// decoder is idle. nullptr: decoders keep their own format.
void decoder_set_output_format_source(output_format_source source);

// The format the decoder API writes into chunks for a plug-in producing `in`.
audio_format decoder_output_format(const audio_format &in);

} // namespace qlx
