// pcm_resample.h — sample rate conversion. This build has only the fallback resampler:
// sample-and-hold of the nearest lower source frame, no filtering.
#pragma once
#include "pcm/pcm_buffer.h"
#include <cstddef>
#include <cstdint>

namespace qlx {

struct pcm_resample_state {
	pcm_buffer buffer;
};

void pcm_resample_init(pcm_resample_state &state);
void pcm_resample_deinit(pcm_resample_state &state);

// `src_size` must be a multiple of the frame size. The result lives in the state's
// buffer until the next call.
const int16_t *pcm_resample_16(pcm_resample_state &state, unsigned channels, unsigned src_rate,
                               const int16_t *src, size_t src_size, unsigned dest_rate,
                               size_t *dest_size_r);

// 24- and 32-bit samples alike (32-bit words).
const int32_t *pcm_resample_32(pcm_resample_state &state, unsigned channels, unsigned src_rate,
                               const int32_t *src, size_t src_size, unsigned dest_rate,
                               size_t *dest_size_r);

void pcm_resample_fallback_deinit(pcm_resample_state &state);

const int16_t *pcm_resample_fallback_16(pcm_resample_state &state, unsigned channels,
                                        unsigned src_rate, const int16_t *src, size_t src_size,
                                        unsigned dest_rate, size_t *dest_size_r);

const int32_t *pcm_resample_fallback_32(pcm_resample_state &state, unsigned channels,
                                        unsigned src_rate, const int32_t *src, size_t src_size,
                                        unsigned dest_rate, size_t *dest_size_r);

// Number of destination frames for `src_frames` source frames: ceil(src_frames * dest / src).
uint32_t pcm_resample_dest_frames(unsigned src_rate, unsigned dest_rate, size_t src_frames);

} // namespace qlx
