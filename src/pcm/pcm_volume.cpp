// pcm_volume.cpp — software volume with triangular dither.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_volume.h"
#include "pcm/pcm_prng.h"
#include <atomic>
#include <cstdint>
#include <cstring>

namespace qlx {
namespace {

// Shared by the decoder thread (replay gain) and every output thread (software mixer).
// It only feeds noise, so each call works on a local copy: one whole load and one whole
// store per block, no locked update per sample.
std::atomic<uint32_t> volume_random{0};

// A holds sample * volume + dither without overflow.
template <typename T, typename A, int32_t min, int32_t max>
inline T scale_one(T sample, A volume, uint32_t r)
{
	A dither = A(r & 511) - A((r >> 9) & 511);
	A s = (A(sample) * volume + dither + 512) / 1024;
	if (s > max)
		s = max;
	else if (s < min)
		s = min;
	return T(s);
}

template <typename T, typename A, int32_t min, int32_t max>
void scale(T *dest, const T *src, size_t n, int volume, uint32_t &random)
{
	constexpr pcm_prng_jump j1 = pcm_prng_ahead(1), j2 = pcm_prng_ahead(2),
	                        j3 = pcm_prng_ahead(3), j4 = pcm_prng_ahead(4);
	uint32_t r = random;
	const A v = A(volume);
	size_t i = 0;
	for (; i + 4 <= n; i += 4) {
		// Four draws from one state: the same sequence as one at a time.
		uint32_t r1 = pcm_prng_ahead(r, j1), r2 = pcm_prng_ahead(r, j2),
		         r3 = pcm_prng_ahead(r, j3), r4 = pcm_prng_ahead(r, j4);
		dest[i] = scale_one<T, A, min, max>(src[i], v, r1);
		dest[i + 1] = scale_one<T, A, min, max>(src[i + 1], v, r2);
		dest[i + 2] = scale_one<T, A, min, max>(src[i + 2], v, r3);
		dest[i + 3] = scale_one<T, A, min, max>(src[i + 3], v, r4);
		r = r4;
	}
	for (; i < n; ++i) {
		r = pcm_prng(r);
		dest[i] = scale_one<T, A, min, max>(src[i], v, r);
	}
	random = r;
}

// Below this, 16-bit sample * volume + 1023 fits in 32 bits.
constexpr int SMALL_VOLUME_LIMIT = 65536;

} // namespace

bool pcm_volume_copy(void *dest, const void *src, size_t size, const audio_format &format,
                     int volume)
{
	if (format.bits != 8 && format.bits != 16 && format.bits != 24)
		return false;

	if (volume == PCM_VOLUME_1) {
		if (dest != src)
			memcpy(dest, src, size);
		return true;
	}

	if (volume <= 0) {
		memset(dest, 0, size);
		return true;
	}

	uint32_t r = volume_random.load(std::memory_order_relaxed);
	const bool small = volume < SMALL_VOLUME_LIMIT;

	switch (format.bits) {
	case 8: {
		auto *d = static_cast<int8_t *>(dest);
		const auto *s = static_cast<const int8_t *>(src);
		if (small)
			scale<int8_t, int32_t, -128, 127>(d, s, size, volume, r);
		else
			scale<int8_t, int64_t, -128, 127>(d, s, size, volume, r);
		break;
	}

	case 16: {
		auto *d = static_cast<int16_t *>(dest);
		const auto *s = static_cast<const int16_t *>(src);
		size_t n = size / sizeof(int16_t);
		if (small)
			scale<int16_t, int32_t, -32768, 32767>(d, s, n, volume, r);
		else
			scale<int16_t, int64_t, -32768, 32767>(d, s, n, volume, r);
		break;
	}

	case 24:
		scale<int32_t, int64_t, -8388608, 8388607>(static_cast<int32_t *>(dest),
		                                           static_cast<const int32_t *>(src),
		                                           size / sizeof(int32_t), volume, r);
		break;
	}

	volume_random.store(r, std::memory_order_relaxed);
	return true;
}

bool pcm_volume(void *buffer, size_t size, const audio_format &format, int volume)
{
	return pcm_volume_copy(buffer, buffer, size, format, volume);
}

} // namespace qlx
