// pcm_format_test.cpp — sample width conversion and the dithered 24 to 16 bit reduction.
#include "pcm/pcm_dither.h"
#include "pcm/pcm_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qlx {
namespace {

// Checks sample width conversion, first the dithered 24 to 16 bit reduction on its own and then
// the pcm_convert_to functions. The dither state holds three error terms and a random value that
// carry over from sample to sample and from call to call, so exact comparisons need states with
// equal histories. reference_reduce repeats the arithmetic for long runs, while a table covers the
// conversions that give exact results. pcm_dither_24_to_16 counts samples, whereas the conversion
// functions take and return sizes in bytes.
TEST(pcm_dither, full_scale_24_bit_sample_with_zeroed_state)
{
	pcm_dither d;
	const int32_t src = 8388607;
	int16_t dest = 0;
	pcm_dither_24_to_16(d, &dest, &src, 1);

	// The next random value ends in byte 95, so the sum is 8388607 + 128 + 95 and is clipped to
	// 8388607. Clearing the low byte leaves 8388352, which is 32767 * 256, and the remaining 255
	// becomes the first error term.
	EXPECT_EQ(dest, 32767);
	EXPECT_EQ(d.error[0], 255);
	EXPECT_EQ(d.error[1], 0);
	EXPECT_EQ(d.error[2], 0);
	EXPECT_EQ(d.random, 1013904223u);
}

TEST(pcm_dither, negative_full_scale_clips_to_the_minimum)
{
	pcm_dither d;
	d.random = 0xFF; // makes the first noise term negative: (r' & 0xFF) - 255
	const int32_t src = -8388608;
	int16_t dest = 0;
	// The noise is 82 - 255 = -173, so the sum is -8388608 + 128 - 173 = -8388653 and has to be
	// clipped. From a zero random value the noise would be +95 and the lower limit would not be
	// crossed.
	pcm_dither_24_to_16(d, &dest, &src, 1);
	EXPECT_EQ(dest, -32768);
}

// The same arithmetic written out step by step, to check long runs including the error
// feedback across calls.
int16_t reference_reduce(int32_t e[3], uint32_t &r, int32_t s)
{
	s = s + e[0] - e[1] + e[2];
	// The terms move from oldest to newest: e[2] must take the old e[1], and e[1] half of the old
	// e[0], before e[0] is replaced at the end.
	e[2] = e[1];
	e[1] = e[0] / 2;
	uint32_t rn = r * 1664525u + 1013904223u;
	// 128 is half a 16-bit step, for rounding. The noise is the difference of two successive low
	// bytes, from -255 to 255, which is why the previous random value is kept until the next line.
	int32_t out = s + 128 + int32_t(rn & 0xFF) - int32_t(r & 0xFF);
	r = rn;
	if (out > 8388607) {
		out = 8388607;
		// The sample is limited as well when the output clips; otherwise the part beyond full
		// scale would enter the error and be fed into the following samples.
		if (s > 8388607)
			s = 8388607;
	} else if (out < -8388608) {
		out = -8388608;
		if (s < -8388608)
			s = -8388608;
	}
	// Clearing the low byte rounds down for negative values too: -1 becomes -256, and the shift
	// below then gives -1.
	out &= ~0xFF;
	// The error is measured against the sample without noise or rounding offset, so both are
	// corrected for in later samples.
	e[0] = s - out;
	return int16_t(out >> 8);
}

TEST(pcm_dither, error_terms_carry_over_between_blocks)
{
	std::vector<int32_t> src;
	for (int i = 0; i < 1000; ++i)
		src.push_back(((i * 7919) % 16777216) - 8388608 + (i % 3 == 0 ? 8388000 : 0));
	for (auto &s : src)
		s = s > 8388607 ? 8388607 : s;

	// Zero errors and a zero random value match a freshly constructed pcm_dither.
	int32_t e[3] = {0, 0, 0};
	uint32_t r = 0;
	std::vector<int16_t> expected;
	for (int32_t s : src)
		expected.push_back(reference_reduce(e, r, s));

	// Two blocks through one state equal one long block.
	pcm_dither d;
	std::vector<int16_t> dest(src.size());
	// The uneven cut leaves 333 and 667 samples, and the second call must pick up the error terms
	// and random value exactly where the first left them.
	pcm_dither_24_to_16(d, dest.data(), src.data(), 333);
	pcm_dither_24_to_16(d, dest.data() + 333, src.data() + 333, unsigned(src.size() - 333));
	EXPECT_EQ(dest, expected);
}

TEST(pcm_dither, small_signal_keeps_its_level_on_average)
{
	// Dither makes a constant below one 16-bit step come out as a mix of 0 and 1
	// whose mean is the original level.
	std::vector<int32_t> src(20000, 64); // a quarter of a 16-bit step
	std::vector<int16_t> dest(src.size());
	pcm_dither d;
	pcm_dither_24_to_16(d, dest.data(), src.data(), unsigned(src.size()));
	double sum = 0;
	for (int16_t v : dest)
		sum += v;
	// Multiplying by 256 returns the mean to 24-bit units. The tolerance of 8 allows a mean output
	// between about 0.22 and 0.28 around the ideal 0.25.
	EXPECT_NEAR(sum / double(dest.size()) * 256, 64, 8);
}

// Source samples of each width: zero, one, minus one, the maximum and the minimum.
const int8_t s8[] = {0, 1, -1, 127, -128};
const int16_t s16[] = {0, 1, -1, 32767, -32768};
const int32_t s24[] = {0, 1, -1, 8388607, -8388608};
// Steps of 256 are used because narrowing to 24 bits drops the low byte: 256 becomes 1. The
// minimum is written as a subtraction since 2147483648 does not fit in an int.
const int32_t s32[] = {0, 256, -256, 2147483647, -2147483647 - 1};

// Takes a size in bytes and widens to 64 bits, so 16-bit and 32-bit results compare against one
// type of expectation.
template <typename T> std::vector<int64_t> as_vector(const T *p, size_t size)
{
	return std::vector<int64_t>(p, p + size / sizeof(T));
}

TEST(pcm_format, width_conversion_table)
{
	// Widening multiplies by a power of two and does not stretch to the new full scale: 127 in 8
	// bits becomes 127 * 256 = 32512, not 32767. Reductions to 16 bits are absent because they are
	// dithered.
	struct case_ {
		unsigned src_bits;
		const void *src;
		size_t src_size;
		unsigned dest_bits;
		std::vector<int64_t> expected;
	} cases[] = {
	        {8, s8, sizeof(s8), 16, {0, 256, -256, 32512, -32768}},
	        {8, s8, sizeof(s8), 24, {0, 65536, -65536, 8323072, -8388608}},
	        {8, s8, sizeof(s8), 32, {0, 16777216, -16777216, 2130706432, -2147483648LL}},
	        {16, s16, sizeof(s16), 24, {0, 256, -256, 8388352, -8388608}},
	        {16, s16, sizeof(s16), 32, {0, 65536, -65536, 2147418112, -2147483648LL}},
	        {24, s24, sizeof(s24), 32, {0, 256, -256, 2147483392, -2147483648LL}},
	        {32, s32, sizeof(s32), 24, {0, 1, -1, 8388607, -8388608}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.src_bits << " -> " << c.dest_bits);
		pcm_buffer buffer;
		pcm_dither dither;
		size_t size = 0;
		std::vector<int64_t> got;
		if (c.dest_bits == 16) {
			const int16_t *p = pcm_convert_to_16(buffer, dither, c.src_bits, c.src,
			                                     c.src_size, &size);
			got = as_vector(p, size);
		} else {
			const int32_t *p = c.dest_bits == 24
			                           ? pcm_convert_to_24(buffer, c.src_bits, c.src,
			                                               c.src_size, &size)
			                           : pcm_convert_to_32(buffer, c.src_bits, c.src,
			                                               c.src_size, &size);
			got = as_vector(p, size);
		}
		EXPECT_EQ(got, c.expected);
		EXPECT_EQ(size, c.expected.size() * (c.dest_bits == 16 ? 2 : 4));
	}
}

TEST(pcm_format, same_width_returns_the_source)
{
	pcm_buffer buffer;
	pcm_dither dither;
	size_t size = 0;
	EXPECT_EQ(pcm_convert_to_16(buffer, dither, 16, s16, sizeof(s16), &size), s16);
	EXPECT_EQ(size, sizeof(s16));
	EXPECT_EQ(pcm_convert_to_24(buffer, 24, s24, sizeof(s24), &size), s24);
	EXPECT_EQ(size, sizeof(s24));
	EXPECT_EQ(pcm_convert_to_32(buffer, 32, s32, sizeof(s32), &size), s32);
	EXPECT_EQ(size, sizeof(s32));
	// One buffer went through all three calls, so a null pointer here covers each of them.
	EXPECT_EQ(buffer.buffer, nullptr) << "nothing allocated";
}

TEST(pcm_format, unsupported_source_width_fails)
{
	pcm_buffer buffer;
	pcm_dither dither;
	size_t size = 0;
	// The functions have no error argument, so the null return is what tells the caller that a
	// width is unsupported.
	for (unsigned bits : {0u, 4u, 12u, 20u, 64u}) {
		EXPECT_EQ(pcm_convert_to_16(buffer, dither, bits, s32, sizeof(s32), &size),
		          nullptr);
		EXPECT_EQ(pcm_convert_to_24(buffer, bits, s32, sizeof(s32), &size), nullptr);
		EXPECT_EQ(pcm_convert_to_32(buffer, bits, s32, sizeof(s32), &size), nullptr);
	}
}

TEST(pcm_format, from_32_to_16_is_the_24_bit_reduction_of_the_shifted_sample)
{
	std::vector<int32_t> src32, src24;
	for (int i = 0; i < 500; ++i) {
		// The unsigned product wraps modulo 2^32 and scatters the samples over the whole 32-bit
		// range, both signs included.
		int32_t v = int32_t(uint32_t(i) * 2654435761u);
		src32.push_back(v);
		src24.push_back(v >> 8);
	}
	pcm_buffer b1, b2;
	// Each run needs its own fresh dither; a shared one would give the second run different noise
	// and errors.
	pcm_dither d1, d2;
	size_t n1 = 0, n2 = 0;
	const int16_t *r1 = pcm_convert_to_16(b1, d1, 32, src32.data(), src32.size() * 4, &n1);
	const int16_t *r2 = pcm_convert_to_16(b2, d2, 24, src24.data(), src24.size() * 4, &n2);
	ASSERT_EQ(n1, src32.size() * 2);
	ASSERT_EQ(n1, n2);
	EXPECT_EQ(as_vector(r1, n1), as_vector(r2, n2));
}

} // namespace
} // namespace qlx
