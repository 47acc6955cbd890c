// normalize_test.cpp — the normalization compressor and its setting.
#include "pcm/normalize.h"

#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qlx {
namespace {

// Feeds synthetic 16-bit stereo blocks to the compressor and checks both the samples, which it
// changes in place, and the gains it reports. Gains are fixed-point with 1024 as unity. The
// compressor keeps its gain between calls, so tests loop over thousands of blocks to let it
// settle, building a new block each time because the last one was already amplified. That state
// and the enabled flag are global, so TearDown resets them for the next test.
constexpr audio_format stereo16{44100, 16, 2, false};

class normalize : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
	void TearDown() override
	{
		CompressFree();
		normalizationEnabled = false;
		config_global_finish();
	}

	// A block of `frames` stereo frames, a square wave of the given peak.
	static std::vector<int16_t> block(int16_t peak, size_t frames = 1024)
	{
		std::vector<int16_t> v(frames * 2);
		// i / 2 is the frame number, so both channels of a frame get the same value: peak 1000
		// gives -1000, -1000, 1000, 1000 and so on.
		for (size_t i = 0; i < v.size(); ++i)
			v[i] = int16_t((i / 2) % 2 ? peak : -peak);
		return v;
	}

	static int max_abs(const std::vector<int16_t> &v)
	{
		int m = 0;
		// Widened before abs(), since the magnitude of -32768 does not fit in 16 bits.
		for (int16_t s : v)
			m = std::max(m, std::abs(int(s)));
		return m;
	}
};

TEST_F(normalize, setting_enables_it)
{
	struct case_ {
		const char *text;
		bool enabled;
	} cases[] = {
	        {"", false},
	        {"volume_normalization \"yes\"\n", true},
	        {"volume_normalization \"no\"\n", false},
	};
	for (const auto &c : cases) {
		// Drops the previous row's configuration before the next text is loaded; on the first row
		// there is none yet.
		config_global_finish();
		ASSERT_TRUE(test::load_config(c.text));
		initNormalization();
		EXPECT_EQ(normalizationEnabled, c.enabled) << c.text;

		// Enabled means configured: a quiet block is then changed.
		std::vector<int16_t> v = block(1000);
		// The length is in bytes, two per sample.
		normalizeData(v.data(), v.size() * 2, stereo16);
		EXPECT_EQ(v != block(1000), c.enabled) << c.text;
		finishNormalization();
	}
}

TEST_F(normalize, quiet_block_gain_rises_in_smoothed_steps)
{
	CompressCfg(false, false, 25000, 32, 8, 400);
	// The gain that lifts peak 1000 to 25000: 25600, or 25 times unity.
	const int desired = 25000 * 1024 / 1000;

	int target = 0;
	for (int n = 0; n < 3000; ++n) {
		// Repeats the compressor's smoothing in step with it: 255 parts old target, one part
		// desired gain, so the first blocks give 101 and then 201. The extra step of one is needed
		// to arrive: the shift truncates, and without it the target would stall at 25345, 255
		// short.
		target = (target * 255 + desired) >> 8;
		if (target < desired)
			++target;
		else if (target > desired)
			--target;

		std::vector<int16_t> v = block(1000);
		CompressDo(v.data(), v.size() * 2);
		compress_status st = CompressStatus();
		ASSERT_EQ(st.gain_target, target) << "block " << n;
		ASSERT_LE(st.gain_current, st.gain_target);
		ASSERT_EQ(st.clipped, 0);
	}
	EXPECT_EQ(target, desired);

	// Converged: the peak now comes out at the target level.
	std::vector<int16_t> v = block(1000);
	CompressDo(v.data(), v.size() * 2);
	EXPECT_NEAR(max_abs(v), 25000, 30);
}

TEST_F(normalize, gain_is_capped_at_the_maximum)
{
	CompressCfg(false, false, 25000, 32, 8, 400);
	for (int n = 0; n < 3000; ++n) {
		std::vector<int16_t> v = block(100);
		CompressDo(v.data(), v.size() * 2);
		ASSERT_LE(CompressStatus().gain_target, 32 * 1024);
	}
	// Peak 100 would need 250 times unity to reach 25000, so the limit of 32 decides and the peak
	// comes out near 3200.
	EXPECT_EQ(CompressStatus().gain_target, 32 * 1024);
	std::vector<int16_t> v = block(100);
	CompressDo(v.data(), v.size() * 2);
	EXPECT_NEAR(max_abs(v), 3200, 5);
}

TEST_F(normalize, other_formats_are_untouched)
{
	CompressCfg(false, false, 25000, 32, 8, 400);
	const audio_format others[] = {
	        {44100, 16, 1, false},
	        {44100, 24, 2, false},
	        {44100, 8, 2, false},
	        {44100, 16, 6, false},
	};
	for (const auto &af : others) {
		std::vector<int16_t> v = block(1000);
		normalizeData(v.data(), v.size() * 2, af);
		EXPECT_EQ(v, block(1000)) << int(af.bits) << " bits, " << int(af.channels);
		// Still zero: the block did not reach the gain calculation, which would have raised the
		// target.
		EXPECT_EQ(CompressStatus().gain_target, 0);
	}
}

TEST_F(normalize, loud_peak_after_quiet_music_is_not_clipped)
{
	CompressCfg(false, false, 25000, 32, 8, 400);
	for (int n = 0; n < 2000; ++n) {
		std::vector<int16_t> v = block(1000);
		CompressDo(v.data(), v.size() * 2);
	}
	// Makes sure the gain is high enough for the loud sample to clip if it were left alone.
	ASSERT_GT(CompressStatus().gain_current, 20000);

	// Silence with one loud sample in the middle: the gain ramps down to reach the
	// clip-free level exactly at that sample.
	std::vector<int16_t> v(2048, 0);
	v[1001] = 30000;
	CompressDo(v.data(), v.size() * 2);
	compress_status st = CompressStatus();
	// 1 << 25 is 32768 * 1024, so the quotient is the largest whole gain that keeps the peak in
	// range: 1118 turns 30000 into 32753, while 1119 would give 32783, above 32767.
	EXPECT_EQ(st.gain_target, (1 << 25) / 30000);
	EXPECT_EQ(st.gain_current, st.gain_target);
	EXPECT_EQ(st.clipped, 0);
	EXPECT_EQ(v[1001], 30000 * ((1 << 25) / 30000) >> 10);
}

TEST_F(normalize, unconfigured_compressor_does_nothing)
{
	// No CompressCfg() here, and the previous test's TearDown has freed any earlier setup.
	std::vector<int16_t> v = block(1000);
	CompressDo(v.data(), v.size() * 2);
	EXPECT_EQ(v, block(1000));
}

} // namespace
} // namespace qlx
