// mad_plugin.h — decoder plug-in "mad": MPEG audio layers II and III through libmad,
// with Xing/Info and LAME headers (exact duration, gapless trimming, LAME replay gain),
// ID3v2 tags met in the stream, and a frame table for exact seeks.
#pragma once
#include <cstdint>

namespace qlx {

struct decoder_plugin;

extern const decoder_plugin mad_decoder_plugin;

// One libmad sample (28 fractional bits) as a signed 24-bit sample, rounded and
// clipped to full scale.
int32_t mad_sample_to_24(int32_t sample);

} // namespace qlx
