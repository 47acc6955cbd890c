// replay_gain_test.cpp — replay gain settings and the scale computation.
#include "pcm/replay_gain.h"

#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qlx {
namespace {

// Checks how replay gain settings are read and turned into a volume for a block of samples. Each
// test loads a config text, lets replay_gain_global_init set the global mode and preamp factors,
// then applies a record to a block. The scale is computed on the first application and stored in
// the record, so its value can be checked only afterwards. Config and settings are global, and the
// fixture resets both after each test.
constexpr audio_format mono16{44100, 16, 1, false};

class replay_gain : public ::testing::Test {
protected:
	// The death tests load their own config, so the child runs the binary anew and does not
	// inherit a config from this process.
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
	void TearDown() override
	{
		// The config has to be dropped first; otherwise the init below would read the test's
		// settings again.
		config_global_finish();
		replay_gain_global_init(); // back to the defaults: off, factors 1.0
	}

	static void configure(const std::string &text)
	{
		// The order matters: the old config is released, the new text loaded, and only then are
		// the globals derived from it.
		config_global_finish();
		ASSERT_TRUE(test::load_config(text));
		replay_gain_global_init();
	}

	// The volume that replay_gain_apply hands to pcm_volume: a sample of 1024 comes out
	// as exactly that value, whatever the dither.
	static int applied_volume(replay_gain_info *info)
	{
		// 1024 * volume / 1024 is the volume itself. It must fit in 16 bits, which holds here
		// because the scale is capped at 15, giving at most 15360.
		int16_t sample = 1024;
		qlx::replay_gain_apply(info, &sample, sizeof(sample), mono16);
		return sample;
	}
};

TEST_F(replay_gain, new_record_is_empty_and_not_computed)
{
	replay_gain_info *info = replay_gain_info_new();
	for (const auto &t : info->tuples) {
		EXPECT_EQ(t.gain, 0.0f);
		EXPECT_EQ(t.peak, 0.0f);
	}
	// -1 marks a scale that has not been computed yet.
	EXPECT_EQ(info->scale, -1.0f);
	replay_gain_info_free(info);
}

TEST_F(replay_gain, settings_that_are_accepted)
{
	struct case_ {
		const char *text;
		int mode;
		// Preamps are set in decibels and stored as factors, 10^(dB / 20): 15 dB gives 10^0.75 =
		// 5.623. Both limits, 15 and -15, are accepted.
		float preamp, missing_preamp;
	} cases[] = {
	        {"", REPLAY_GAIN_OFF, 1.0f, 1.0f},
	        {"replaygain \"track\"\n", REPLAY_GAIN_TRACK, 1.0f, 1.0f},
	        {"replaygain \"album\"\n", REPLAY_GAIN_ALBUM, 1.0f, 1.0f},
	        // without "replaygain" the preamps are not even read
	        {"replaygain_preamp \"junk\"\nreplaygain_missing_preamp \"99\"\n", REPLAY_GAIN_OFF,
	         1.0f, 1.0f},
	        {"replaygain \"track\"\nreplaygain_preamp \"15\"\n", REPLAY_GAIN_TRACK, 5.6234133f,
	         1.0f},
	        {"replaygain \"album\"\nreplaygain_preamp \"-15\"\n"
	         "replaygain_missing_preamp \"-3\"\n",
	         REPLAY_GAIN_ALBUM, 0.17782794f, 0.70794576f},
	        {"replaygain \"track\"\nreplaygain_missing_preamp \"6.5\"\n", REPLAY_GAIN_TRACK,
	         1.0f, 2.1134890f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		configure(c.text);
		EXPECT_EQ(replay_gain_mode, c.mode);
		EXPECT_NEAR(replay_gain_preamp, c.preamp, 1e-5);
		EXPECT_NEAR(replay_gain_missing_preamp, c.missing_preamp, 1e-5);
	}
}

TEST_F(replay_gain, invalid_settings_are_fatal)
{
	struct case_ {
		const char *text;
		const char *message;
	} cases[] = {
	        {"replaygain \"off\"\n", "replaygain value \"off\" at line 1 is invalid"},
	        {"replaygain \"Track\"\n", "replaygain value \"Track\" at line 1 is invalid"},
	        {"replaygain \"track\"\nreplaygain_preamp \"15.5\"\n",
	         "Replaygain preamp \"15.5\" is not between -15 and15 at line 2"},
	        {"replaygain \"track\"\nreplaygain_preamp \"-16\"\n",
	         "Replaygain preamp \"-16\" is not between -15 and15 at line 2"},
	        {"replaygain \"track\"\nreplaygain_preamp \"6dB\"\n",
	         "Replaygain preamp \"6dB\" is not a number at line 2"},
	        {"replaygain \"track\"\nreplaygain_preamp \"nan\"\n",
	         "Replaygain preamp \"nan\" is not a number at line 2"},
	        {"replaygain \"album\"\n\nreplaygain_missing_preamp \"20\"\n",
	         "Replaygain missing preamp \"20\" is not between -15 and15 at line 3"},
	        {"replaygain \"album\"\nreplaygain_missing_preamp \"x\"\n",
	         "Replaygain missing preamp \"x\" is not a number at line 2"},
	};
	for (const auto &c : cases) {
		// The statement runs in the child, so neither the bad config nor the exit reaches this
		// process. The message is matched as a regular expression against the child's stderr.
		EXPECT_DEATH(
		        {
			        test::load_config(c.text);
			        replay_gain_global_init();
		        },
		        c.message)
		        << c.text;
	}
}

TEST_F(replay_gain, scale_cases)
{
	struct case_ {
		const char *config;
		float album_gain, album_peak, track_gain, track_peak;
		float scale;
		// The volume is scale * 1024 rounded to the nearest integer: 1.1111 * 1024 is 1137.8, so
		// 1138.
		int volume;
	} cases[] = {
	        // -6 dB: 10^-0.3
	        {"replaygain \"track\"\n", 0, 0, -6.0f, 0.5f, 0.50118723f, 513},
	        // +12 dB would push the 0.9 peak past full scale: limited to 1 / 0.9
	        {"replaygain \"track\"\n", 0, 0, 12.0f, 0.9f, 1.1111111f, 1138},
	        // exactly 0 dB: the preamp is not applied
	        {"replaygain \"track\"\nreplaygain_preamp \"6\"\n", 0, 0, 0.0f, 0.5f, 1.0f, 1024},
	        // the preamp multiplies any other gain
	        {"replaygain \"track\"\nreplaygain_preamp \"6\"\n", 0, 0, -12.0f, 0.1f, 0.50118723f,
	         513},
	        // capped at 15 before the peak limit
	        {"replaygain \"track\"\n", 0, 0, 30.0f, 0.0f, 15.0f, 15360},
	        {"replaygain \"track\"\n", 0, 0, 30.0f, 0.1f, 10.0f, 10240},
	        // album mode reads the album tuple
	        {"replaygain \"album\"\n", -6.0f, 0.5f, 12.0f, 0.9f, 0.50118723f, 513},
	        // a gain that is not a number counts as none
	        {"replaygain \"track\"\n", 0, 0, NAN, 0.5f, 1.0f, 1024},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.config << "gains " << c.album_gain << "/" << c.track_gain);
		configure(c.config);
		replay_gain_info *info = replay_gain_info_new();
		info->tuples[REPLAY_GAIN_ALBUM] = {c.album_gain, c.album_peak};
		info->tuples[REPLAY_GAIN_TRACK] = {c.track_gain, c.track_peak};
		// Has to come before the check of info->scale, because applying the record is what
		// computes it. For 30 dB and a peak of 0.1 the factor 31.6 is capped at 15, then limited
		// to 1 / 0.1 = 10, so the volume is 10240.
		EXPECT_EQ(applied_volume(info), c.volume);
		EXPECT_NEAR(info->scale, c.scale, 1e-5);
		replay_gain_info_free(info);
	}
}

TEST_F(replay_gain, song_without_data_uses_the_missing_preamp)
{
	configure("replaygain \"track\"\nreplaygain_missing_preamp \"-3\"\n");
	// A null record stands for a song without data; the missing preamp then sets the volume alone,
	// 0.708 * 1024 = 725.
	EXPECT_EQ(applied_volume(nullptr), 725); // 10^-0.15 = 0.708

	configure("replaygain \"track\"\n");
	EXPECT_EQ(applied_volume(nullptr), 1024);
}

TEST_F(replay_gain, scale_is_computed_once_per_record)
{
	configure("replaygain \"track\"\n");
	replay_gain_info *info = replay_gain_info_new();
	info->tuples[REPLAY_GAIN_TRACK] = {-6.0f, 0.5f};
	EXPECT_EQ(applied_volume(info), 513);

	// A fresh computation would give 4077 from this track gain, or 1024 from the empty album
	// tuple. Staying at 513 proves that the stored scale is used, so changing a record or the mode
	// after its first use has no effect.
	info->tuples[REPLAY_GAIN_TRACK] = {12.0f, 0.1f};
	replay_gain_mode = REPLAY_GAIN_ALBUM;
	EXPECT_EQ(applied_volume(info), 513);
	replay_gain_info_free(info);
}

TEST_F(replay_gain, off_and_unsupported_widths_leave_blocks_alone)
{
	replay_gain_info *info = replay_gain_info_new();
	info->tuples[REPLAY_GAIN_TRACK] = {-6.0f, 0.5f};

	configure("");
	// Switched off, the record's -6 dB is ignored and the sample passes through unchanged.
	EXPECT_EQ(applied_volume(info), 1024);
	EXPECT_EQ(info->scale, -1.0f) << "not computed while off";

	configure("replaygain \"track\"\n");
	std::vector<int32_t> block = {1 << 20, -(1 << 20), 5};
	const std::vector<int32_t> before = block;
	// The mode is on and the gain is not unity, but 32-bit samples are not supported by the volume
	// code, so the block must stay as it was.
	replay_gain_apply(info, block.data(), block.size() * 4, audio_format{44100, 32, 1, false});
	EXPECT_EQ(block, before);

	std::vector<int32_t> block24 = {1 << 20};
	// The same record still works for a supported width after the 32-bit block was left alone.
	replay_gain_apply(info, block24.data(), 4, audio_format{44100, 24, 1, false});
	EXPECT_EQ(block24[0], 525312) << "2^20 * 513 / 1024";
	replay_gain_info_free(info);
}

} // namespace
} // namespace qlx
