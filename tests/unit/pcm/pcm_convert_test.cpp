// pcm_convert_test.cpp — the conversion pipeline: stage order, round trips, errors.
#include "pcm/pcm_byteswap.h"
#include "pcm/pcm_channels.h"
#include "pcm/pcm_convert.h"
#include "pcm/pcm_format.h"

#include "core/free_with.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qlx {
namespace {

// Exercises the whole conversion pipeline: tests hand samples with a source and a target format to
// pcm_convert, then compare the result with known samples, a known error or the same stages called
// by hand. Sizes cross the library boundary in bytes, and 24-bit samples sit in 32-bit integers.
// The converter struct keeps one pcm_convert_state alive over several runs, which lets tests
// observe what a state carries from call to call: the dither and the buffers. The input is always
// in host byte order; the reverse flag is set on targets.
constexpr audio_format fmt(uint32_t rate, uint8_t bits, uint8_t channels, bool reverse = false)
{
	return audio_format{rate, bits, channels, reverse};
}

// Ties init and deinit of the state to a scope. Runs on one object share its dither and buffers,
// so a test that needs independent conversions creates two objects.
struct converter {
	pcm_convert_state state;
	converter() { pcm_convert_init(state); }
	~converter() { pcm_convert_deinit(state); }

	// Converts `src` and returns the result as samples of type D.
	template <typename D, typename S>
	std::vector<D> run(const audio_format &from, const std::vector<S> &src,
	                   const audio_format &to)
	{
		GError *error = nullptr;
		size_t size = 0;
		// The result may be the source itself or storage held by the state, so the samples are
		// copied into a vector before a later run can overwrite them.
		const void *dest = pcm_convert(state, from, src.data(), src.size() * sizeof(S), to,
		                               &size, &error);
		// Owns the GError from here on, so it is freed on both return paths; the raw pointer stays
		// readable for the message below.
		unique_gerror owned(error);
		EXPECT_NE(dest, nullptr) << (error ? error->message : "");
		// EXPECT_NE records the failure but carries on, so null must be caught before the pointer
		// arithmetic. An ASSERT cannot be used in a function that returns a value.
		if (dest == nullptr)
			return {};
		EXPECT_EQ(size % audio_format_frame_size(to), 0u);
		const D *p = static_cast<const D *>(dest);
		return std::vector<D>(p, p + size / sizeof(D));
	}
};

// Each step adds 2731 modulo 65536, so sample 12 is 32772 and wraps to -32764. As 2731 is odd, no
// value repeats within 65536 samples, and a misplaced sample shows up in a comparison.
std::vector<int16_t> ramp16(size_t n)
{
	std::vector<int16_t> v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = int16_t(uint16_t(i * 2731u));
	return v;
}

TEST(pcm_convert, identical_formats_return_the_source)
{
	const std::vector<int16_t> src = ramp16(64);
	pcm_convert_state state;
	pcm_convert_init(state);
	size_t size = 0;
	const audio_format af = fmt(44100, 16, 2);
	EXPECT_EQ(pcm_convert(state, af, src.data(), 128, af, &size, nullptr), src.data());
	EXPECT_EQ(size, 128u);

	// A frame here is 6 channels of 4 bytes, so 120 bytes are 5 whole frames and fit in the 128
	// bytes of src.
	const audio_format af24 = fmt(48000, 24, 6);
	EXPECT_EQ(pcm_convert(state, af24, src.data(), 120, af24, &size, nullptr), src.data());
	EXPECT_EQ(size, 120u);
	pcm_convert_deinit(state);
}

TEST(pcm_convert, mono_to_stereo_doubles_the_size)
{
	converter c;
	const std::vector<int16_t> src = {1, -2, 3};
	EXPECT_EQ(c.run<int16_t>(fmt(44100, 16, 1), src, fmt(44100, 16, 2)),
	          (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));
}

TEST(pcm_convert, lossless_round_trips)
{
	// 8820 samples are 4410 stereo frames or 8820 mono frames, so one source suits each row below.
	const std::vector<int16_t> src16 = ramp16(4410 * 2);
	struct case_ {
		const char *name;
		audio_format from, via;
	} cases[] = {
	        {"byte order", fmt(44100, 16, 2), fmt(44100, 16, 2, true)},
	        {"mono to stereo", fmt(44100, 16, 1), fmt(44100, 16, 2)},
	        {"double rate", fmt(22050, 16, 2), fmt(44100, 16, 2)},
	        {"triple rate, mono", fmt(16000, 16, 1), fmt(48000, 16, 1)},
	        {"16 to 24", fmt(44100, 16, 2), fmt(44100, 24, 2)},
	        {"16 to 32", fmt(44100, 16, 2), fmt(44100, 32, 2)},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		converter there, back;
		if (k.via.bits == 16) {
			std::vector<int16_t> mid = there.run<int16_t>(k.from, src16, k.via);
			EXPECT_NE(mid, src16);
			audio_format mid_format = k.via;
			mid_format.reverse_endian = false; // the source is always host order
			audio_format to = k.from;
			// A swapped mid is labelled as host order and the way back asks for reversed output,
			// so the bytes are swapped a second time and land in their original order. In the
			// other rows the flag is false and nothing is swapped.
			to.reverse_endian = k.via.reverse_endian;
			EXPECT_EQ(back.run<int16_t>(mid_format, mid, to), src16);
		} else {
			std::vector<int32_t> mid = there.run<int32_t>(k.from, src16, k.via);
			// Must stop the test on a mismatch, because the loop indexes src16 by the size of mid.
			ASSERT_EQ(mid.size(), src16.size());
			// Widening is exact, so narrowing back by shifting restores the source.
			for (size_t i = 0; i < mid.size(); ++i)
				ASSERT_EQ(mid[i] >> (k.via.bits - 16), src16[i]) << i;
		}
	}

	// 24 and 32 bits convert into each other without loss.
	std::vector<int32_t> src24;
	// The largest product, 999 * 104729, fits in an int. The remainder is 0 to 16777215, so
	// subtracting 8388608 keeps the samples within the signed 24-bit range.
	for (int i = 0; i < 1000; ++i)
		src24.push_back(((i * 104729) % 16777216) - 8388608);
	converter to32, to24;
	std::vector<int32_t> wide = to32.run<int32_t>(fmt(44100, 24, 2), src24, fmt(44100, 32, 2));
	EXPECT_EQ(to24.run<int32_t>(fmt(44100, 32, 2), wide, fmt(44100, 24, 2)), src24);
}

TEST(pcm_convert, stages_run_in_order_width_channels_rate_byte_order)
{
	// 24-bit 5.1 at 32 kHz to 16-bit stereo at 48 kHz, byte-swapped.
	std::vector<int32_t> src;
	// 320 frames at 32 kHz last 10 ms, which is 480 frames at 48 kHz. The samples run from
	// -4000000 to -3360500 and differ between channels, so the downmix has something to combine.
	for (int f = 0; f < 320; ++f)
		for (int ch = 0; ch < 6; ++ch)
			src.push_back((f * 2000 + ch * 300) % 8388607 - 4000000);
	const audio_format from = fmt(32000, 24, 6);
	const audio_format to = fmt(48000, 16, 2, true);

	converter c;
	std::vector<int16_t> got = c.run<int16_t>(from, src, to);

	pcm_buffer b1, b2, b4;
	// Starts in the same fresh state as the dither inside the converter; otherwise the noise and
	// so the expected samples would differ.
	pcm_dither dither;
	pcm_resample_state resample;
	size_t n = 0;
	// The width is reduced first, on all six channels. The dither advances with each sample, so
	// reducing after the downmix or the rate change would draw other noise and change the output.
	const int16_t *p = pcm_convert_to_16(b1, dither, 24, src.data(), src.size() * 4, &n);
	p = pcm_convert_channels_16(b2, 2, 6, p, n, &n);
	p = pcm_resample_16(resample, 2, 32000, p, n, 48000, &n);
	p = pcm_byteswap_16(b4, p, n);
	EXPECT_EQ(got, std::vector<int16_t>(p, p + n / 2));
	EXPECT_EQ(got.size(), 480u * 2);
}

TEST(pcm_convert, dither_continues_across_calls_of_one_state)
{
	std::vector<int32_t> src;
	// The values span -32768 to 32767 in 24-bit units, which is only about -128 to 127 after
	// reduction, so noise and error feedback have a visible share in the result.
	for (int i = 0; i < 2000; ++i)
		src.push_back((i * 7777) % 65536 - 32768);
	const audio_format from = fmt(44100, 24, 2), to = fmt(44100, 16, 2);

	converter whole, pieces;
	std::vector<int16_t> expected = whole.run<int16_t>(from, src, to);
	// The cut at 1000 samples falls between stereo frames, after frame 500. If the second call
	// restarted the dither, its half would no longer match the single long run.
	std::vector<int32_t> first(src.begin(), src.begin() + 1000);
	std::vector<int32_t> second(src.begin() + 1000, src.end());
	std::vector<int16_t> got = pieces.run<int16_t>(from, first, to);
	std::vector<int16_t> rest = pieces.run<int16_t>(from, second, to);
	got.insert(got.end(), rest.begin(), rest.end());
	EXPECT_EQ(got, expected);
}

TEST(pcm_convert, byteswap_reverses_whole_words)
{
	pcm_buffer buffer;
	// Input and expectation are given as bytes, so the check holds on a host of either byte order.
	// The last argument counts bytes: 4 bytes are two 16-bit words.
	const uint8_t s16[] = {0x01, 0x02, 0x03, 0x04};
	const auto *d16 = reinterpret_cast<const uint8_t *>(
	        pcm_byteswap_16(buffer, reinterpret_cast<const int16_t *>(s16), 4));
	EXPECT_EQ(std::vector<uint8_t>(d16, d16 + 4), (std::vector<uint8_t>{2, 1, 4, 3}));

	// The same buffer serves both calls, so the 16-bit result had to be checked before this point.
	const uint8_t s32[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
	const auto *d32 = reinterpret_cast<const uint8_t *>(
	        pcm_byteswap_32(buffer, reinterpret_cast<const int32_t *>(s32), 8));
	EXPECT_EQ(std::vector<uint8_t>(d32, d32 + 8),
	          (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));

	// A 24-bit sample is swapped as its whole 32-bit container.
	converter c;
	// -2 is 0xFFFFFFFE, and reversing its four bytes gives 0xFEFFFFFF.
	const std::vector<int32_t> src = {-2};
	std::vector<int32_t> got = c.run<int32_t>(fmt(44100, 24, 1), src, fmt(44100, 24, 1, true));
	EXPECT_EQ(uint32_t(got.at(0)), 0xFEFFFFFFu);
}

TEST(pcm_convert, error_messages)
{
	// Rows with several differences also fix which error is reported: going from 8 bits, 6
	// channels to 24 bits, mono names the channels, since 8 bits is a valid source width.
	struct case_ {
		audio_format from, to;
		const char *message;
	} cases[] = {
	        {fmt(44100, 16, 2), fmt(44100, 8, 2), "PCM conversion to 8 bit is not implemented"},
	        {fmt(44100, 16, 2), fmt(44100, 12, 2),
	         "PCM conversion to 12 bit is not implemented"},
	        {fmt(44100, 12, 2), fmt(44100, 16, 2),
	         "Conversion from 12 to 16 bit is not implemented"},
	        {fmt(44100, 12, 2), fmt(44100, 24, 2),
	         "Conversion from 12 to 24 bit is not implemented"},
	        {fmt(44100, 12, 2), fmt(44100, 32, 2),
	         "Conversion from 12 to 32 bit is not implemented"},
	        {fmt(44100, 16, 2), fmt(44100, 16, 3),
	         "Conversion from 2 to 3 channels is not implemented"},
	        {fmt(44100, 8, 6), fmt(44100, 24, 1),
	         "Conversion from 6 to 1 channels is not implemented"},
	        {fmt(44100, 32, 1), fmt(48000, 32, 4),
	         "Conversion from 1 to 4 channels is not implemented"},
	};
	const std::vector<int32_t> src(48, 1);
	for (const auto &c : cases) {
		pcm_convert_state state;
		pcm_convert_init(state);
		GError *error = nullptr;
		size_t size = 0;
		EXPECT_EQ(
		        pcm_convert(state, c.from, src.data(), src.size() * 4, c.to, &size, &error),
		        nullptr);
		unique_gerror owned(error);
		ASSERT_NE(error, nullptr) << c.message;
		EXPECT_STREQ(error->message, c.message);
		// GLib maps equal strings to one quark per process, so the domain can be compared through
		// its name.
		EXPECT_EQ(error->domain, g_quark_from_string("pcm_convert"));
		EXPECT_EQ(error->code, 0);
		pcm_convert_deinit(state);
	}
}

TEST(pcm_convert, buffers_are_reused_in_the_steady_state)
{
	converter c;
	const std::vector<int16_t> src = ramp16(4096);
	// Width, rate and byte order all change while the channel count stays, so this first run fills
	// the three buffers recorded next. Later runs of the same size must keep those addresses.
	c.run<int32_t>(fmt(44100, 16, 2), src, fmt(48000, 24, 2, true));
	const void *b[] = {c.state.format_buffer.buffer, c.state.resample.buffer.buffer,
	                   c.state.byteswap_buffer.buffer};
	for (int i = 0; i < 10; ++i)
		c.run<int32_t>(fmt(44100, 16, 2), src, fmt(48000, 24, 2, true));
	EXPECT_EQ(c.state.format_buffer.buffer, b[0]);
	EXPECT_EQ(c.state.resample.buffer.buffer, b[1]);
	EXPECT_EQ(c.state.byteswap_buffer.buffer, b[2]);
}

} // namespace
} // namespace qlx
