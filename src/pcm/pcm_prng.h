// pcm_prng.h — the linear congruential generator that feeds all dither noise.
#pragma once
#include <cstdint>

namespace qlx {

inline constexpr uint32_t PCM_PRNG_MUL = 1664525u;
inline constexpr uint32_t PCM_PRNG_ADD = 1013904223u;

constexpr uint32_t pcm_prng(uint32_t state)
{
	return state * PCM_PRNG_MUL + PCM_PRNG_ADD;
}

// The generator k steps ahead is again linear: state * mul_k + add_k. Loops draw several
// values from one state at once this way, which breaks the multiply's dependency chain
// without changing the sequence.
struct pcm_prng_jump {
	uint32_t mul, add;
};

constexpr pcm_prng_jump pcm_prng_ahead(unsigned k)
{
	pcm_prng_jump j{1, 0};
	for (unsigned i = 0; i < k; ++i)
		j = {j.mul * PCM_PRNG_MUL, j.add * PCM_PRNG_MUL + PCM_PRNG_ADD};
	return j;
}

constexpr uint32_t pcm_prng_ahead(uint32_t state, pcm_prng_jump j)
{
	return state * j.mul + j.add;
}

static_assert(pcm_prng_ahead(12345u, pcm_prng_ahead(3)) == pcm_prng(pcm_prng(pcm_prng(12345u))));

} // namespace qlx
