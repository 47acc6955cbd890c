// pcm_dither.cpp — 24 to 16 bit reduction with a second-order error feedback and
// triangular dither.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_dither.h"
#include "pcm/pcm_prng.h"

namespace qlx {
namespace {

constexpr int32_t MAX_24 = 8388607;
constexpr int32_t MIN_24 = -8388608;

// The state lives in locals for the whole block so that the loop stays in registers.
struct dither_regs {
	int32_t e0, e1, e2;
	uint32_t random;

	explicit dither_regs(const pcm_dither &d)
	    : e0(d.error[0]), e1(d.error[1]), e2(d.error[2]), random(d.random)
	{
	}

	void store(pcm_dither &d) const
	{
		d.error[0] = e0;
		d.error[1] = e1;
		d.error[2] = e2;
		d.random = random;
	}

	int16_t reduce(int32_t sample)
	{
		int32_t s = sample + e0 - e1 + e2;
		e2 = e1;
		e1 = e0 / 2;

		uint32_t r = pcm_prng(random);
		int32_t out = s + 128 + int32_t(r & 0xFF) - int32_t(random & 0xFF);
		random = r;

		if (out > MAX_24) {
			out = MAX_24;
			if (s > MAX_24)
				s = MAX_24;
		} else if (out < MIN_24) {
			out = MIN_24;
			if (s < MIN_24)
				s = MIN_24;
		}

		out &= ~0xFF;
		e0 = s - out;
		return int16_t(out >> 8);
	}
};

} // namespace

void pcm_dither_24_to_16(pcm_dither &d, int16_t *dest, const int32_t *src, unsigned num_samples)
{
	dither_regs regs(d);
	for (unsigned i = 0; i < num_samples; ++i)
		dest[i] = regs.reduce(src[i]);
	regs.store(d);
}

void pcm_dither_32_to_16(pcm_dither &d, int16_t *dest, const int32_t *src, unsigned num_samples)
{
	dither_regs regs(d);
	for (unsigned i = 0; i < num_samples; ++i)
		dest[i] = regs.reduce(src[i] >> 8);
	regs.store(d);
}

} // namespace qlx
