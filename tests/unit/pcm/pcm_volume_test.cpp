// pcm_volume_test.cpp — software volume arithmetic, limits and dither.
#include "pcm/pcm_volume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qlx {
namespace {

// Checks the software volume, where 1024 is unity and a sample becomes (sample * volume + dither +
// 512) / 1024, truncated toward zero and clamped to its width. The dither comes from one generator
// per process that moves on with each scaled sample. Tests therefore use inputs that the noise
// cannot affect, count outcomes over many samples, or rerun the sequence in a fresh child process.
// pcm_volume works in place and pcm_volume_copy writes to a separate buffer.
constexpr audio_format fmt(uint8_t bits)
{
	return audio_format{44100, bits, 2, false};
}

// Takes the vector by value, so the in-place scaling works on a copy and callers can reuse their
// source. EXPECT is needed because the function returns a value.
template <typename T> std::vector<T> scaled(std::vector<T> v, uint8_t bits, int volume)
{
	EXPECT_TRUE(pcm_volume(v.data(), v.size() * sizeof(T), fmt(bits), volume));
	return v;
}

TEST(pcm_volume, results_that_no_dither_can_change)
{
	// sample * volume + 512 lands at least 512 away from a multiple of 1024, so the
	// dither (-511 … 511) never moves the quotient.
	struct case_ {
		uint8_t bits;
		// 64 bits hold the samples and results of the three widths in one table.
		int64_t sample;
		int volume;
		int64_t expected;
	} cases[] = {
	        {16, 1000, 512, 500},
	        {16, -1000, 512, -499}, // (-512000 + 512 ± 511) / 1024 truncates toward zero
	        {16, 1024, 725, 725},
	        {16, 32767, 2048, 32767},   // clamped
	        {16, -32768, 2048, -32768}, // clamped
	        {16, 32767, 100000, 32767}, // beyond 32-bit products
	        {16, -32768, 100000, -32768},
	        {8, 100, 512, 50},
	        {8, 127, 4096, 127},
	        {8, -128, 4096, -128},
	        {24, 8000000, 512, 4000000}, // needs a 64-bit product
	        {24, 8388607, 2048, 8388607},
	        {24, -8388608, 2048, -8388608},
	        {24, 1024, 15360, 15360},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << int(c.bits) << " bits, " << c.sample << " * " << c.volume);
		// The generator is not reset between calls, so each round meets different noise and still
		// has to give the same result.
		for (int round = 0; round < 200; ++round) { // many dither values
			int64_t got;
			if (c.bits == 8)
				got = scaled(std::vector<int8_t>{int8_t(c.sample)}, 8, c.volume)[0];
			else if (c.bits == 16)
				got = scaled(std::vector<int16_t>{int16_t(c.sample)}, 16,
				             c.volume)[0];
			else
				got = scaled(std::vector<int32_t>{int32_t(c.sample)}, 24,
				             c.volume)[0];
			ASSERT_EQ(got, c.expected);
		}
	}
}

TEST(pcm_volume, dither_decides_the_halfway_cases)
{
	// 1001 * 512 + 512 is an exact multiple of 1024: the dither's sign picks 500 or 501.
	std::vector<int16_t> v(2000, 1001);
	// 1001 * 512 + 512 is 501 * 1024. Negative noise falls just short and truncates to 500, while
	// zero or positive noise gives 501.
	v = scaled(v, 16, 512);
	size_t low = 0, high = 0;
	for (int16_t s : v) {
		ASSERT_TRUE(s == 500 || s == 501) << s;
		(s == 500 ? low : high)++;
	}
	// Each outcome should take about half of the 2000 samples; 600 leaves a wide margin while
	// still catching noise that leans to one side.
	EXPECT_GT(low, 600u);
	EXPECT_GT(high, 600u);
}

// The process-wide generator starts at 0, so a fresh process (the death-test child) can
// check every sample against the formula, odd block lengths included.
TEST(pcm_volume, exact_dither_sequence_from_a_fresh_process)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto check = [] {
		// Declared outside the loop because the generator runs on over all three block lengths and
		// both widths.
		uint32_t r = 0;
		for (size_t n : {size_t(7), size_t(1000), size_t(3)}) {
			std::vector<int16_t> v16(n);
			std::vector<int32_t> v24(n);
			for (size_t i = 0; i < n; ++i) {
				v16[i] = int16_t(i * 997 - 30000);
				v24[i] = int32_t(i * 16411) - 8000000;
			}
			std::vector<int16_t> e16 = v16;
			std::vector<int32_t> e24 = v24;
			for (auto &s : e16) {
				r = r * 1664525u + 1013904223u;
				int d = int(r & 511) - int((r >> 9) & 511);
				// No clamp is needed: a volume of 700 is below unity, so the result stays within
				// 16 bits.
				int x = (s * 700 + d + 512) / 1024;
				s = int16_t(x);
			}
			for (auto &s : e24) {
				r = r * 1664525u + 1013904223u;
				int64_t d = int64_t(r & 511) - int64_t((r >> 9) & 511);
				// 3000 is almost three times unity, so the product needs 64 bits and large samples
				// must be clamped to the 24-bit range on the next line.
				s = int32_t((int64_t(s) * 3000 + d + 512) / 1024);
				s = s > 8388607 ? 8388607 : s < -8388608 ? -8388608 : s;
			}
			// The 16-bit block must go first, since the expected values drew their random numbers
			// in that order.
			pcm_volume(v16.data(), n * 2, fmt(16), 700);
			pcm_volume(v24.data(), n * 4, fmt(24), 3000);
			if (v16 != e16 || v24 != e24)
				return false;
		}
		return true;
	};
	EXPECT_EXIT(exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(pcm_volume, unity_is_bit_exact_and_zero_is_silence)
{
	std::vector<int16_t> src;
	for (int i = 0; i < 1000; ++i)
		src.push_back(int16_t(i * 65 - 32768));
	// Exact equality shows that unity skips the arithmetic: the formula would turn -32768 into
	// -32767 through its truncation.
	EXPECT_EQ(scaled(src, 16, PCM_VOLUME_1), src);
	EXPECT_EQ(scaled(src, 16, 0), std::vector<int16_t>(src.size(), 0));
	// A negative volume counts as silence and does not invert the signal.
	EXPECT_EQ(scaled(src, 16, -3), std::vector<int16_t>(src.size(), 0));

	std::vector<int32_t> src24(100, -8388608);
	EXPECT_EQ(scaled(src24, 24, PCM_VOLUME_1), src24);
	EXPECT_EQ(scaled(src24, 24, 0), std::vector<int32_t>(100, 0));
}

TEST(pcm_volume, unsupported_widths_are_refused_untouched)
{
	for (uint8_t bits : {uint8_t(32), uint8_t(0), uint8_t(12)}) {
		// Volumes 0 and unity need no scaling, yet the width must be refused for them too, and
		// silence must not be written.
		for (int volume : {512, 0, PCM_VOLUME_1}) {
			std::vector<int32_t> v = {1000, -1000, 2147483647};
			const std::vector<int32_t> before = v;
			EXPECT_FALSE(pcm_volume(v.data(), v.size() * 4, fmt(bits), volume))
			        << int(bits) << " bits, volume " << volume;
			EXPECT_EQ(v, before);
		}
	}
}

TEST(pcm_volume, copy_variant_leaves_the_source_alone)
{
	// Even samples at volume 512 have a dither-independent result: half the sample,
	// truncated toward zero.
	std::vector<int16_t> src;
	for (int i = -2000; i < 2000; i += 2)
		src.push_back(int16_t(i * 16));
	const std::vector<int16_t> before = src;
	// The filler 0x5555 is 21845, an odd value that no comparison below expects, so a sample left
	// unwritten is noticed.
	std::vector<int16_t> dest(src.size(), 0x5555);

	ASSERT_TRUE(pcm_volume_copy(dest.data(), src.data(), src.size() * 2, fmt(16), 512));
	EXPECT_EQ(src, before);
	// For -32 the sum is -16384 + 512 plus noise, which truncates to -15, one above the plain
	// half. Zero and positive samples come out as the exact half.
	for (size_t i = 0; i < src.size(); ++i)
		ASSERT_EQ(dest[i], src[i] >= 0 ? src[i] / 2 : src[i] / 2 + 1) << src[i];

	ASSERT_TRUE(
	        pcm_volume_copy(dest.data(), src.data(), src.size() * 2, fmt(16), PCM_VOLUME_1));
	EXPECT_EQ(dest, src);
	ASSERT_TRUE(pcm_volume_copy(dest.data(), src.data(), src.size() * 2, fmt(16), 0));
	EXPECT_EQ(dest, std::vector<int16_t>(src.size(), 0));
	EXPECT_EQ(src, before);
}

} // namespace
} // namespace qlx
