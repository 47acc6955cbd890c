// pcm_channels_test.cpp — channel conversion arithmetic in all three widths.
#include "pcm/pcm_channels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qlx {
namespace {

// Drives the three converters through one table of channel pairs, then through full-scale input
// and pairs they must refuse. Rows hold interleaved samples as 64-bit values, which run_cases()
// narrows to the width under test and widens again to compare. Mono is copied to both sides;
// otherwise all source channels are averaged and the result goes to each destination channel. The
// division truncates toward zero: -1000 and -1001 sum to -2001 and give -1000, where a right shift
// would give -1001.
struct case_ {
	unsigned src_channels, dest_channels;
	std::vector<int64_t> src, expected;
};

// Values fit all three widths; truncation toward zero shows in the negative sums.
const case_ cases[] = {
        {1, 2, {5, -7, 0}, {5, 5, -7, -7, 0, 0}},
        {2, 1, {1000, -1001, -1000, -1001, 3, 4, -3, -4}, {0, -1000, 3, -3}},
        {3, 2, {1, 2, 4, -1, -2, -4}, {2, 2, -2, -2}},
        {6, 2, {10, 20, 30, 40, 50, -150}, {0, 0}},
        {8, 2, {-1, -1, -1, -1, -1, -1, -1, 0}, {0, 0}},
        {5, 2, {-9, -9, -9, -9, -9}, {-9, -9}},
};

template <typename T, typename F> void run_cases(F convert)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.src_channels << " -> " << c.dest_channels);
		std::vector<T> src(c.src.begin(), c.src.end());
		pcm_buffer buffer;
		size_t size = 0;
		// The destination channel count comes before the source count, and both lengths are in
		// bytes.
		const T *dest = convert(buffer, c.dest_channels, c.src_channels, src.data(),
		                        src.size() * sizeof(T), &size);
		// Must stop here on null, as the comparison below reads through `dest`.
		ASSERT_NE(dest, nullptr);
		ASSERT_EQ(size, c.expected.size() * sizeof(T));
		EXPECT_EQ(std::vector<int64_t>(dest, dest + c.expected.size()), c.expected);
	}
}

TEST(pcm_channels, conversion_table_16)
{
	run_cases<int16_t>(pcm_convert_channels_16);
}

TEST(pcm_channels, conversion_table_24)
{
	// 24-bit samples travel in 32-bit integers, so the element type is the same as for the 32-bit
	// run.
	run_cases<int32_t>(pcm_convert_channels_24);
}

TEST(pcm_channels, conversion_table_32)
{
	run_cases<int32_t>(pcm_convert_channels_32);
}

TEST(pcm_channels, full_scale_sums_do_not_overflow)
{
	pcm_buffer buffer;
	size_t size = 0;

	// Two mono results from two frames; each pair sums to about twice full scale, beyond 16 bits,
	// so the sum has to be wider than the sample.
	const int16_t s16[] = {-32768, -32768, 32767, 32767};
	const int16_t *d16 = pcm_convert_channels_16(buffer, 1, 2, s16, sizeof(s16), &size);
	ASSERT_EQ(size, 4u);
	EXPECT_EQ(d16[0], -32768);
	EXPECT_EQ(d16[1], 32767);

	const int32_t s24[] = {-8388608, -8388608, -8388608, -8388608,
	                       -8388608, -8388608, -8388608, -8388608};
	const int32_t *d24 = pcm_convert_channels_24(buffer, 2, 8, s24, sizeof(s24), &size);
	ASSERT_EQ(size, 8u);
	EXPECT_EQ(d24[0], -8388608);

	// Three frames: max with max, max with min, min with min. The outer two sums exceed 32 bits.
	// The minimum is written as a subtraction because 2147483648 does not fit in an int.
	const int32_t s32[] = {2147483647,      2147483647,      2147483647,
	                       -2147483647 - 1, -2147483647 - 1, -2147483647 - 1};
	const int32_t *d32 = pcm_convert_channels_32(buffer, 1, 2, s32, sizeof(s32), &size);
	ASSERT_EQ(size, 12u);
	EXPECT_EQ(d32[0], 2147483647);
	EXPECT_EQ(d32[1], 0) << "(max + min) / 2 truncates toward zero";
	EXPECT_EQ(d32[2], -2147483647 - 1);
}

TEST(pcm_channels, unsupported_pairs_fail)
{
	// 24 samples make whole frames for each source count below, so a refusal is down to the pair
	// and not the length.
	const int16_t s16[24] = {};
	const int32_t s32[24] = {};
	// Source first, then destination; the calls pass them the other way round. 3 to 1 is refused
	// although 3 to 2 works.
	const unsigned pairs[][2] = {{1, 3}, {2, 3}, {2, 6}, {3, 1}, {6, 1}, {6, 4}, {8, 6}};
	for (const auto &p : pairs) {
		pcm_buffer buffer;
		size_t size = 0;
		EXPECT_EQ(pcm_convert_channels_16(buffer, p[1], p[0], s16, sizeof(s16), &size),
		          nullptr)
		        << p[0] << " -> " << p[1];
		EXPECT_EQ(pcm_convert_channels_24(buffer, p[1], p[0], s32, sizeof(s32), &size),
		          nullptr);
		EXPECT_EQ(pcm_convert_channels_32(buffer, p[1], p[0], s32, sizeof(s32), &size),
		          nullptr);
	}
}

} // namespace
} // namespace qlx
