// pcm_mix_test.cpp — cross-fade weights and arithmetic.
#include "pcm/pcm_mix.h"
#include "pcm/pcm_volume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qlx {
namespace {

// Checks pcm_mix, which blends a second buffer into the first in place, with the portion giving
// the share of the first. The weights add up to 1024, and a dither of -511 to 511 plus a rounding
// 512 is added before the division by 1024. Most inputs are chosen so that the dither cannot move
// the quotient; the exact noise sequence is checked in a child process, where the generator is
// still at its start.
constexpr audio_format fmt(uint8_t bits)
{
	return audio_format{44100, bits, 2, false};
}

TEST(pcm_mix, weights_follow_the_equal_power_curve)
{
	// a = 1024, b = 0 reads w1 back exactly (the dither stays below one step);
	// a = 0, b = 1024 reads w2.
	struct case_ {
		// The expected weights match 1024 * sin²(portion * 90°), rounded: a portion of 0.25 gives
		// 149.96, so 150, and the other buffer gets 874.
		float portion;
		int w1;
	} cases[] = {{0.0f, 0}, {0.25f, 150}, {0.5f, 512}, {0.75f, 874}, {1.0f, 1024}};
	for (const auto &c : cases) {
		std::vector<int16_t> a(64, 1024), b(64, 0);
		pcm_mix(a.data(), b.data(), a.size() * 2, fmt(16), c.portion);
		EXPECT_EQ(a, std::vector<int16_t>(64, int16_t(c.w1))) << c.portion;

		std::vector<int16_t> a2(64, 0), b2(64, 1024);
		pcm_mix(a2.data(), b2.data(), a2.size() * 2, fmt(16), c.portion);
		EXPECT_EQ(a2, std::vector<int16_t>(64, int16_t(1024 - c.w1))) << c.portion;
	}
}

TEST(pcm_mix, ends_of_the_fade_yield_one_buffer_up_to_dither)
{
	std::vector<int16_t> one, two;
	for (int i = 0; i < 1000; ++i) {
		one.push_back(int16_t(i * 61 - 30000));
		two.push_back(int16_t(20000 - i * 37));
	}
	std::vector<int16_t> a = one;
	pcm_mix(a.data(), two.data(), a.size() * 2, fmt(16), 1.0f);
	// One step of slack is needed for negative samples, because the division truncates toward
	// zero: -5 gives (-5120 + 512 + dither) / 1024, which is -4.
	for (size_t i = 0; i < a.size(); ++i)
		ASSERT_LE(std::abs(a[i] - one[i]), 1) << i;

	// The previous call overwrote a, so it has to be restored before the next fade.
	a = one;
	pcm_mix(a.data(), two.data(), a.size() * 2, fmt(16), 0.0f);
	for (size_t i = 0; i < a.size(); ++i)
		ASSERT_LE(std::abs(a[i] - two[i]), 1) << i;
}

TEST(pcm_mix, halfway_mixes_in_every_width)
{
	std::vector<int8_t> a8(32, 100), b8(32, -20);
	// (100 * 512 - 20 * 512 + 512) / 1024 is 40.5 before dither, so the noise of less than half a
	// step leaves 40.
	pcm_mix(a8.data(), b8.data(), a8.size(), fmt(8), 0.5f);
	EXPECT_EQ(a8, std::vector<int8_t>(32, 40));

	std::vector<int16_t> a16(32, 1000), b16(32, 3000);
	pcm_mix(a16.data(), b16.data(), a16.size() * 2, fmt(16), 0.5f);
	EXPECT_EQ(a16, std::vector<int16_t>(32, 2000));

	// Full-scale 24-bit products need 64 bits.
	std::vector<int32_t> a24(32, 8388607), b24(32, 8388607);
	pcm_mix(a24.data(), b24.data(), a24.size() * 4, fmt(24), 0.5f);
	EXPECT_EQ(a24, std::vector<int32_t>(32, 8388607));

	// 8000000 * 512 is about 4.1 billion, so even with a silent second buffer the product exceeds
	// 32 bits signed.
	std::vector<int32_t> c24(32, 8000000), d24(32, 0);
	pcm_mix(c24.data(), d24.data(), c24.size() * 4, fmt(24), 0.5f);
	EXPECT_EQ(c24, std::vector<int32_t>(32, 4000000));
}

// Its generator is separate from pcm_volume's and also starts at 0.
TEST(pcm_mix, exact_dither_sequence_from_a_fresh_process)
{
	// The threadsafe style starts the test binary anew for the child, so earlier mixes in this
	// process have not advanced the generator.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto check = [] {
		std::vector<int16_t> a(999), b(999);
		for (size_t i = 0; i < a.size(); ++i) {
			a[i] = int16_t(i * 61 - 30000);
			b[i] = int16_t(20000 - i * 37);
		}
		std::vector<int16_t> expected = a;
		uint32_t r = 0;
		for (size_t i = 0; i < a.size(); ++i) {
			r = r * 1664525u + 1013904223u;
			// Two 9-bit fields of the random value are subtracted, giving -511 to 511.
			int d = int(r & 511) - int((r >> 9) & 511);
			expected[i] = int16_t((a[i] * 150 + b[i] * 874 + d + 512) / 1024);
		}
		// pcm_volume draws from its own generator in between.
		int16_t other[16] = {};
		// If both functions shared a generator, these 16 samples would shift the sequence and the
		// comparison below would fail.
		pcm_volume(other, sizeof(other), fmt(16), 100);
		pcm_mix(a.data(), b.data(), a.size() * 2, fmt(16), 0.25f);
		return a == expected;
	};
	// The child reports the outcome through its exit code, as the parent cannot see its memory.
	EXPECT_EXIT(exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(pcm_mix, unsupported_width_is_fatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	std::vector<int32_t> a(8, 1), b(8, 2);
	EXPECT_DEATH(pcm_mix(a.data(), b.data(), a.size() * 4, fmt(32), 0.5f),
	             "32 bits not supported by pcm_add!");
}

} // namespace
} // namespace qlx
