// pcm_dither.h — noise-shaped, dithered reduction of 24-bit samples to 16 bits.
#pragma once
#include <cstdint>

namespace qlx {

struct pcm_dither {
	int32_t error[3] = {0, 0, 0};
	uint32_t random = 0;
};

inline void pcm_dither_24_init(pcm_dither &d)
{
	d = pcm_dither{};
}

// `src` holds sign-extended 24-bit samples in 32-bit words.
void pcm_dither_24_to_16(pcm_dither &d, int16_t *dest, const int32_t *src, unsigned num_samples);

// Full-range 32-bit samples, shifted down to 24 bits first.
void pcm_dither_32_to_16(pcm_dither &d, int16_t *dest, const int32_t *src, unsigned num_samples);

} // namespace qlx
