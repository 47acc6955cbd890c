// pcm_mix.cpp — cross-fade mixing with triangular dither.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_mix.h"
#include "pcm/pcm_prng.h"
#include <atomic>
#include <cmath>
#include <cstdint>
#include <glib.h>
#include <numbers>

namespace qlx {
namespace {

// Separate from pcm_volume's; the same one-load-one-store discipline.
std::atomic<uint32_t> mix_random{0};

template <typename T, typename A, int32_t min, int32_t max>
void mix(T *a, const T *b, size_t n, int w1, int w2, uint32_t &random)
{
	uint32_t r = random;
	for (size_t i = 0; i < n; ++i) {
		r = pcm_prng(r);
		A dither = A(r & 511) - A((r >> 9) & 511);
		A s = (A(a[i]) * w1 + A(b[i]) * w2 + dither + 512) / 1024;
		if (s > max)
			s = max;
		else if (s < min)
			s = min;
		a[i] = T(s);
	}
	random = r;
}

} // namespace

void pcm_mix(void *buffer1, const void *buffer2, size_t size, const audio_format &format,
             float portion1)
{
	// An equal-power curve: the sum of both weights is unity at every point.
	float s = std::sin(portion1 * (std::numbers::pi_v<float> / 2));
	double w = s * s * 1024 + 0.5;
	// Clamped before the truncation, which is then defined even for a NaN portion.
	if (!(w >= 0))
		w = 0;
	else if (w > 1024)
		w = 1024;
	int w1 = int(w);
	int w2 = 1024 - w1;

	uint32_t r = mix_random.load(std::memory_order_relaxed);

	switch (format.bits) {
	case 8:
		mix<int8_t, int32_t, -128, 127>(static_cast<int8_t *>(buffer1),
		                                static_cast<const int8_t *>(buffer2), size, w1, w2,
		                                r);
		break;

	case 16:
		mix<int16_t, int32_t, -32768, 32767>(static_cast<int16_t *>(buffer1),
		                                     static_cast<const int16_t *>(buffer2),
		                                     size / sizeof(int16_t), w1, w2, r);
		break;

	case 24:
		mix<int32_t, int64_t, -8388608, 8388607>(static_cast<int32_t *>(buffer1),
		                                         static_cast<const int32_t *>(buffer2),
		                                         size / sizeof(int32_t), w1, w2, r);
		break;

	default:
		g_error("%u bits not supported by pcm_add!\n", unsigned(format.bits));
	}

	mix_random.store(r, std::memory_order_relaxed);
}

} // namespace qlx
