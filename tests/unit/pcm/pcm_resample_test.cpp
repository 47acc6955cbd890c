// pcm_resample_test.cpp — the sample-and-hold fallback resampler.
#include "pcm/pcm_resample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qlx {
namespace {

// Checks the resampler that repeats or drops whole frames without interpolating. The destination
// length is the source length times the rate ratio, rounded up: 101 frames from 44100 to 22050 Hz
// give 50.5, so 51. check_hold works out which source frame each output frame must equal and is
// shared by the mono, stereo and multichannel tests. Sizes passed to the resampler are in bytes,
// frame counts are per channel set.
TEST(pcm_resample, destination_frame_count)
{
	struct case_ {
		unsigned src_rate, dest_rate;
		size_t src_frames;
		uint32_t dest_frames;
	} cases[] = {
	        {44100, 48000, 441, 480},
	        {48000, 44100, 480, 441},
	        {44100, 48000, 1, 2}, // ceil(48000 / 44100)
	        {44100, 48000, 0, 0},
	        {22050, 44100, 100, 200},
	        {44100, 22050, 101, 51},
	        // rate times frames passes 2^32 here
	        {96000, 192000, 65535, 131070},
	        {192000, 44100, 1000000, 229688},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pcm_resample_dest_frames(c.src_rate, c.dest_rate, c.src_frames),
		          c.dest_frames)
		        << c.src_rate << " -> " << c.dest_rate << ", " << c.src_frames;
}

// Destination frame k is source frame floor(k * a / b), all channels of it.
template <typename T>
void check_hold(const std::vector<T> &src, const T *dest, size_t dest_size, unsigned channels,
                unsigned a, unsigned b)
{
	// The vector counts samples while dest_size counts bytes, hence the different divisors.
	const size_t src_frames = src.size() / channels;
	const size_t dest_frames = dest_size / (channels * sizeof(T));
	ASSERT_EQ(dest_frames, pcm_resample_dest_frames(a, b, src_frames));
	for (size_t k = 0; k < dest_frames; ++k) {
		// For 44100 to 48000, output frame 479 maps to 440.08, so source frame 440, the last of
		// 441. Rounding the length up still keeps every index below src_frames. The product is
		// formed in 64 bits so it cannot overflow.
		size_t j = size_t(uint64_t(k) * a / b);
		ASSERT_LT(j, src_frames);
		for (unsigned c = 0; c < channels; ++c)
			ASSERT_EQ(dest[k * channels + c], src[j * channels + c])
			        << "frame " << k << " channel " << c;
	}
}

TEST(pcm_resample, mono_44100_to_48000)
{
	std::vector<int16_t> src(441);
	// The values rise by 3 from -600 to 720 without repeating, so taking a neighbouring frame is
	// detected.
	for (size_t i = 0; i < src.size(); ++i)
		src[i] = int16_t(i * 3 - 600);

	pcm_resample_state state;
	pcm_resample_init(state);
	size_t size = 0;
	const int16_t *dest =
	        pcm_resample_16(state, 1, 44100, src.data(), src.size() * 2, 48000, &size);
	EXPECT_EQ(size, 480u * 2);
	// Runs before the state is released, because the result may lie in storage that the state
	// holds.
	check_hold(src, dest, size, 1, 44100, 48000);
	pcm_resample_deinit(state);
}

TEST(pcm_resample, stereo_keeps_frames_together)
{
	std::vector<int16_t> src;
	for (int i = 0; i < 1000; ++i) {
		// The right sample is the negated left one, so a frame put together from two different
		// source frames breaks the pairing.
		src.push_back(int16_t(i));
		src.push_back(int16_t(-i));
	}
	pcm_resample_state state;
	size_t size = 0;
	const unsigned rates[][2] = {{44100, 48000}, {48000, 44100}, {8000, 44100}, {44100, 8000}};
	// One state serves all four rate pairs, up and down, which shows that nothing left from an
	// earlier ratio affects the next. Each result is checked before the state is used again.
	for (const auto &r : rates) {
		const int16_t *dest =
		        pcm_resample_16(state, 2, r[0], src.data(), src.size() * 2, r[1], &size);
		SCOPED_TRACE(testing::Message() << r[0] << " -> " << r[1]);
		check_hold(src, dest, size, 2, r[0], r[1]);
		for (size_t k = 0; k < size / 4; ++k)
			ASSERT_EQ(dest[2 * k], -dest[2 * k + 1]);
	}
}

TEST(pcm_resample, any_channel_count_in_32_bit_words)
{
	for (unsigned channels : {3u, 5u, 6u, 8u}) {
		std::vector<int32_t> src;
		for (unsigned f = 0; f < 300; ++f)
			for (unsigned c = 0; c < channels; ++c)
				src.push_back(int32_t(f * 16 + c) - 2000);
		pcm_resample_state state;
		size_t size = 0;
		// 300 frames at 32000 Hz become 413.4, so 414 frames at 44100 Hz.
		const int32_t *dest = pcm_resample_32(state, channels, 32000, src.data(),
		                                      src.size() * 4, 44100, &size);
		SCOPED_TRACE(channels);
		check_hold(src, dest, size, channels, 32000, 44100);
	}
}

} // namespace
} // namespace qlx
