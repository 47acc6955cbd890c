// pcm_resample_fallback.cpp — sample-and-hold resampling: every destination frame k is a
// copy of source frame floor(k * src_rate / dest_rate), for any channel count.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_resample.h"
#include <cassert>
#include <cstring>

namespace qlx {
namespace {

// Walks floor(k * a / b) in steps, without a division per frame and without the
// product overflowing, whatever the block length.
struct frame_stepper {
	size_t index = 0;
	uint32_t rem = 0;
	const size_t step;
	const uint32_t frac, b;

	frame_stepper(unsigned a, unsigned b_) : step(a / b_), frac(a % b_), b(b_) {}

	void next()
	{
		index += step;
		rem += frac;
		if (rem >= b) {
			rem -= b;
			++index;
		}
	}
};

template <typename T>
const T *resample(pcm_buffer &buffer, unsigned channels, unsigned src_rate, const T *src,
                  size_t src_size, unsigned dest_rate, size_t *dest_size_r)
{
	assert(channels > 0);
	assert(src_rate > 0 && dest_rate > 0);
	assert(src_size % (channels * sizeof(T)) == 0);

	size_t src_frames = src_size / (channels * sizeof(T));
	size_t dest_frames = pcm_resample_dest_frames(src_rate, dest_rate, src_frames);
	size_t dest_size = dest_frames * channels * sizeof(T);
	T *dest = static_cast<T *>(pcm_buffer_get(buffer, dest_size));

	frame_stepper pos(src_rate, dest_rate);
	switch (channels) {
	case 1:
		for (size_t k = 0; k < dest_frames; ++k, pos.next())
			dest[k] = src[pos.index];
		break;

	case 2:
		for (size_t k = 0; k < dest_frames; ++k, pos.next()) {
			dest[2 * k] = src[2 * pos.index];
			dest[2 * k + 1] = src[2 * pos.index + 1];
		}
		break;

	default:
		for (size_t k = 0; k < dest_frames; ++k, pos.next())
			memcpy(dest + k * channels, src + pos.index * channels,
			       channels * sizeof(T));
		break;
	}

	*dest_size_r = dest_size;
	return dest;
}

} // namespace

uint32_t pcm_resample_dest_frames(unsigned src_rate, unsigned dest_rate, size_t src_frames)
{
	// 64-bit, as rate times frames passes 2^32 for blocks of a few seconds.
	return uint32_t((uint64_t(dest_rate) * src_frames + src_rate - 1) / src_rate);
}

void pcm_resample_fallback_deinit(pcm_resample_state &state)
{
	pcm_buffer_deinit(state.buffer);
}

const int16_t *pcm_resample_fallback_16(pcm_resample_state &state, unsigned channels,
                                        unsigned src_rate, const int16_t *src, size_t src_size,
                                        unsigned dest_rate, size_t *dest_size_r)
{
	return resample(state.buffer, channels, src_rate, src, src_size, dest_rate, dest_size_r);
}

const int32_t *pcm_resample_fallback_32(pcm_resample_state &state, unsigned channels,
                                        unsigned src_rate, const int32_t *src, size_t src_size,
                                        unsigned dest_rate, size_t *dest_size_r)
{
	return resample(state.buffer, channels, src_rate, src, src_size, dest_rate, dest_size_r);
}

} // namespace qlx
