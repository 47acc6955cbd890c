// pcm_convert.h — converts blocks of PCM from one audio_format to another: width, then
// channels, then rate, then byte order. One state per stream; not shared between threads.
#pragma once
#include "pcm/audio_format.h"
#include "pcm/pcm_buffer.h"
#include "pcm/pcm_dither.h"
#include "pcm/pcm_resample.h"
#include <cstddef>
#include <glib.h>

namespace qlx {

struct pcm_convert_state {
	pcm_resample_state resample;
	pcm_dither dither;
	pcm_buffer format_buffer;
	pcm_buffer channels_buffer;
	pcm_buffer byteswap_buffer;
};

GQuark pcm_convert_quark();

void pcm_convert_init(pcm_convert_state &state);
void pcm_convert_deinit(pcm_convert_state &state);

// The source is in host byte order whatever its reverse_endian says. Returns the source
// itself when nothing changes, else a block owned by `state` that stays valid until the
// next call; nullptr with an error (domain "pcm_convert") for unsupported conversions.
const void *pcm_convert(pcm_convert_state &state, const audio_format &src_format, const void *src,
                        size_t src_size, const audio_format &dest_format, size_t *dest_size_r,
                        GError **error_r);

} // namespace qlx
