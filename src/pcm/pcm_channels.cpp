// pcm_channels.cpp — channel count conversion.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_channels.h"

namespace qlx {
namespace {

// `dest` needs room for 2 * frames samples and must not overlap `src`: in place, the first frame
// would overwrite src[1] before it is read.
template <typename T> void mono_to_stereo(T *dest, const T *src, size_t frames)
{
	for (size_t i = 0; i < frames; ++i) {
		T s = src[i];
		dest[2 * i] = s;
		dest[2 * i + 1] = s;
	}
}

// A is wide enough for the sum of all samples of a frame.
template <typename T, typename A> void stereo_to_mono(T *dest, const T *src, size_t frames)
{
	// The division truncates toward zero, so samples -3 and 0 average to -1, not -2.
	for (size_t i = 0; i < frames; ++i)
		dest[i] = T((A(src[2 * i]) + A(src[2 * i + 1])) / 2);
}

// Averages every channel of a frame with equal weight and writes that one value to both outputs,
// so no left/right separation survives.
template <typename T, typename A>
void n_to_stereo(T *dest, unsigned src_channels, const T *src, size_t frames)
{
	// Converted to the signed A first: with a 32-bit A, dividing by an unsigned count would turn a
	// negative sum into a huge positive one.
	const A n = A(src_channels);
	for (size_t i = 0; i < frames; ++i) {
		A sum = 0;
		for (unsigned c = 0; c < src_channels; ++c)
			sum += *src++;
		T s = T(sum / n);
		dest[2 * i] = s;
		dest[2 * i + 1] = s;
	}
}

template <typename T, typename A>
const T *convert_channels(pcm_buffer &buffer, unsigned dest_channels, unsigned src_channels,
                          const T *src, size_t src_size, size_t *dest_size_r)
{
	// Keeps the frame size below from being zero, which the division could not take.
	if (src_channels == 0)
		return nullptr;

	// A trailing partial frame is dropped: 10 bytes of 16-bit stereo are 2 frames, giving 4 bytes
	// of mono.
	size_t frames = src_size / (src_channels * sizeof(T));
	size_t dest_size = frames * dest_channels * sizeof(T);

	if (src_channels == 1 && dest_channels == 2) {
		T *dest = static_cast<T *>(pcm_buffer_get(buffer, dest_size));
		mono_to_stereo(dest, src, frames);
		*dest_size_r = dest_size;
		return dest;
	}

	if (src_channels == 2 && dest_channels == 1) {
		T *dest = static_cast<T *>(pcm_buffer_get(buffer, dest_size));
		stereo_to_mono<T, A>(dest, src, frames);
		*dest_size_r = dest_size;
		return dest;
	}

	if (src_channels >= 3 && dest_channels == 2) {
		T *dest = static_cast<T *>(pcm_buffer_get(buffer, dest_size));
		n_to_stereo<T, A>(dest, src_channels, src, frames);
		*dest_size_r = dest_size;
		return dest;
	}

	// Equal counts such as 2 to 2 also end here, so callers must skip this stage when nothing
	// changes. `*dest_size_r` is left unwritten.
	return nullptr;
}

} // namespace

const int16_t *pcm_convert_channels_16(pcm_buffer &buffer, unsigned dest_channels,
                                       unsigned src_channels, const int16_t *src, size_t src_size,
                                       size_t *dest_size_r)
{
	return convert_channels<int16_t, int32_t>(buffer, dest_channels, src_channels, src,
	                                          src_size, dest_size_r);
}

const int32_t *pcm_convert_channels_24(pcm_buffer &buffer, unsigned dest_channels,
                                       unsigned src_channels, const int32_t *src, size_t src_size,
                                       size_t *dest_size_r)
{
	// Eight 24-bit samples sum to at most 27 bits.
	return convert_channels<int32_t, int32_t>(buffer, dest_channels, src_channels, src,
	                                          src_size, dest_size_r);
}

const int32_t *pcm_convert_channels_32(pcm_buffer &buffer, unsigned dest_channels,
                                       unsigned src_channels, const int32_t *src, size_t src_size,
                                       size_t *dest_size_r)
{
	// Two full-scale 32-bit samples already overflow 32 bits, hence the 64-bit sum.
	return convert_channels<int32_t, int64_t>(buffer, dest_channels, src_channels, src,
	                                          src_size, dest_size_r);
}

} // namespace qlx
