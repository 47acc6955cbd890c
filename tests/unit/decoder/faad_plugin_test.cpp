// faad_plugin_test.cpp — the "faad" plug-in on ADTS streams made by ffmpeg: the decode
// against ffmpeg's own, the frame search over garbage and cut frames, the ID3v2 skip,
// the duration estimate over files and streams that cannot seek, and refusals.
#include "unit/decoder/aac_test_env.h"

#include "decoder/decoder_buffer.h"
#include "unit/decoder/memory_input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlx::test {
namespace {

// libfaad gives nothing for the first frame it decodes, ffmpeg gives its priming: the
// same stream from the second frame on.
std::vector<int16_t> ffmpeg_from_second_frame(const char *name, unsigned channels)
{
	const std::vector<int16_t> all = ffmpeg_decode(name);
	return std::vector<int16_t>(all.begin() + std::min<size_t>(1024 * channels, all.size()),
	                            all.end());
}

TEST_F(aac_test, adts_decodes_as_ffmpeg_does_from_the_second_frame)
{
	{
		SCOPED_TRACE("stereo");
		const std::vector<int16_t> out = decode_file("s44.aac");
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
		EXPECT_FALSE(dc.seekable);
		const std::vector<int16_t> ref = ffmpeg_from_second_frame("s44.aac", 2);
		EXPECT_EQ(out.size(), ref.size());
		expect_close(out, ref, 2);
		// 88 frames counted before decoding.
		EXPECT_NEAR(dc.total_time, 88 * 1024 / 44100.0, 1e-4);

		// Each chunk is labelled with the end of the frame that filled it.
		ASSERT_FALSE(received.empty());
		EXPECT_NEAR(received.front().time, 1024 / 44100.0, 1e-5);
		EXPECT_GT(received.front().bit_rate, 60u);
		EXPECT_LT(received.front().bit_rate, 260u);
		next_song();
	}
	{
		// libfaad announces mono as stereo, for parametric stereo that may follow.
		SCOPED_TRACE("mono");
		const std::vector<int16_t> out = decode_file("m48.aac");
		EXPECT_EQ(dc.in_audio_format, (audio_format{48000, 16, 2, false}));
		EXPECT_EQ(channel_of(out, 0), channel_of(out, 1));
		const std::vector<int16_t> ref = ffmpeg_from_second_frame("m48.aac", 1);
		EXPECT_EQ(out.size(), ref.size() * 2);
		expect_close(channel_of(out, 0), ref, 1);
	}
}

TEST_F(aac_test, what_stands_around_the_frames_is_skipped)
{
	const std::vector<int16_t> whole = decode_file("s44.aac");
	ASSERT_FALSE(whole.empty());
	next_song();

	const struct {
		const char *name;
		const char *mime; // over a stream that cannot seek, or nullptr
		float total_time;
	} cases[] = {
	        {"front_tag.aac", nullptr, 88 * 1024 / 44100.0f}, // 1000 bytes of ID3v2
	        {"big_tag.aac", nullptr, 88 * 1024 / 44100.0f},   // beyond the buffer
	        {"garbage_between.aac", nullptr, 88 * 1024 / 44100.0f},
	        // Nothing counts the frames of a stream that cannot seek.
	        {"s44.aac", "audio/aac", -1},
	        {"front_tag.aac", "audio/aacp", -1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + (c.mime != nullptr ? " remote" : ""));
		const std::vector<int16_t> out =
		        c.mime != nullptr ? decode_remote(c.name, c.mime) : decode_file(c.name);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_FALSE(failed());
		EXPECT_EQ(out, whole);
		EXPECT_NEAR(dc.total_time, c.total_time, 1e-4);
		EXPECT_FALSE(dc.seekable);
		next_song();
	}
}

TEST_F(aac_test, adif_raw_blocks_decode_as_their_adts_frames_do)
{
	const std::vector<int16_t> adts = decode_file("s44.aac");
	next_song();

	// The same blocks behind an ADIF header, which the ADTS frame search would eat.
	EXPECT_EQ(decode_file("adif_s44.aac"), adts);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
	// The size at the header's bit rate.
	EXPECT_NEAR(dc.total_time, aac_bytes("adif_s44.aac").size() * 8 / 128000.0, 1e-4);
}

TEST_F(aac_test, a_frame_cut_short_ends_the_song_after_the_whole_ones)
{
	const std::vector<int16_t> whole = decode_file("s44.aac");
	next_song();

	const std::vector<int16_t> out = decode_file("truncated.aac");
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	// 40 whole frames, the first of which libfaad keeps to itself.
	ASSERT_EQ(out.size(), 39u * 1024 * 2);
	EXPECT_EQ(out, std::vector<int16_t>(whole.begin(), whole.begin() + ptrdiff_t(out.size())));
	EXPECT_NEAR(dc.total_time, 40 * 1024 / 44100.0, 1e-4);
}

TEST_F(aac_test, streams_that_are_not_aac_are_refused)
{
	const struct {
		const char *name;
		const char *warning;
	} cases[] = {
	        // libfaad alone would take it for headerless AAC and decode nothing.
	        {"garbage.aac", "Error not a AAC stream.\n"},
	        // A header of no programs: no channels.
	        {"adif.aac", "invalid audio format\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		play_file(c.name);
		drain();
		EXPECT_TRUE(received.empty());
		EXPECT_TRUE(failed());
		EXPECT_TRUE(logs.has(c.warning));
		next_song();
	}
}

TEST_F(aac_test, tag_dup_reports_the_estimated_duration)
{
	const struct {
		const char *name;
		int seconds; // -1: no tag
	} cases[] = {
	        {"s44.aac", 2},   // 88 frames: 2.04 s
	        {"f430.aac", 10}, // 430 / (44100 / 1024) = 9.98 s
	        {"front_tag.aac", 2}, {"big_tag.aac", 2},
	        {"adif.aac", 1}, // 16000 bytes at 128 kbit/s
	        {"garbage.aac", -1},  {"missing.aac", -1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		logs.clear();
		const std::string path = aac_path(c.name);
		tag *t = faad_decoder_plugin.tag_dup(path.c_str());
		if (c.seconds < 0) {
			EXPECT_EQ(t, nullptr);
			EXPECT_TRUE(logs.has("Failed to get total song time from: " + path));
			continue;
		}
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->time, c.seconds);
		EXPECT_TRUE(tag_is_empty(t));
		tag_free(t);
	}
	EXPECT_EQ(file_opens, file_closes);
}

// The frame lengths the search returns over `bytes`, each consumed after it.
std::vector<size_t> frames_found(const std::string &bytes, size_t piece)
{
	memory_input input(bytes, piece);
	decoder_buffer *buffer = decoder_buffer_new(nullptr, &input.is, 4608);
	std::vector<size_t> lengths;
	size_t length;
	while ((length = adts_find_frame(buffer)) > 0) {
		lengths.push_back(length);
		decoder_buffer_consume(buffer, length);
	}
	decoder_buffer_free(buffer);
	return lengths;
}

// An ADTS header of a frame of `length` bytes, then its payload.
std::string adts_frame(size_t length)
{
	std::string f(length, '\x11');
	f[0] = '\xFF';
	f[1] = '\xF1';
	f[2] = '\x50';
	f[3] = char(0x80 | ((length >> 11) & 3));
	f[4] = char((length >> 3) & 0xFF);
	f[5] = char(((length & 7) << 5) | 0x1F);
	f[6] = '\xFC';
	return f;
}

TEST(adts_frame_search, skips_false_syncs_and_drops_what_cannot_be_a_whole_frame)
{
	std::string zero_length = adts_frame(20);
	zero_length[3] = '\x80';
	zero_length[4] = zero_length[5] = '\0';
	std::string layer_set = adts_frame(20);
	layer_set[1] = '\xF3'; // layer 1

	const struct {
		const char *name;
		std::string bytes;
		std::vector<size_t> frames;
	} cases[] = {
	        {"plain", adts_frame(100) + adts_frame(200) + adts_frame(9), {100, 200, 9}},
	        {"garbage in front and between",
	         std::string("xyz\xFF\x00", 5) + adts_frame(100) + std::string(3000, 'q') +
	                 adts_frame(300),
	         {100, 300}},
	        {"a zero length", zero_length + adts_frame(50), {50}},
	        {"a layer other than 0", layer_set + adts_frame(50), {50}},
	        {"the last frame cut short",
	         adts_frame(100) + adts_frame(400).substr(0, 150),
	         {100}},
	        {"a frame longer than the buffer", adts_frame(6000) + adts_frame(50), {50}},
	        {"nothing but garbage", std::string(10000, '\xFF'), {}},
	        {"fewer than eight bytes", std::string("\xFF\xF1\x50\x80\x00\xFF", 6), {}},
	};

	for (const auto &c : cases)
		for (const size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
			SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
			EXPECT_EQ(frames_found(c.bytes, piece), c.frames);
		}
}

TEST_F(aac_test, the_registry_offers_faad_and_mp4_in_their_slots)
{
	decoder_plugin_deinit_all();
	decoder_plugin_replace_list(nullptr);
	decoder_plugin_init_all();

	decoder_plugin_cursor cursor;
	EXPECT_EQ(decoder_plugin_from_suffix("AAC", false, cursor), &faad_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_suffix("aac", true, cursor), nullptr);
	EXPECT_EQ(decoder_plugin_from_mime_type("audio/aacp", false, cursor), &faad_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_suffix("m4a", false, cursor), &mp4_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_suffix("mp4", false, cursor), &mp4_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_mime_type("audio/m4a", false, cursor), &mp4_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_mime_type("audio/mp4", false, cursor), &mp4_decoder_plugin);

	char *listing = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&listing, &size);
	decoder_plugin_print_all_decoders(out);
	fclose(out);
	const std::string text(listing, size);
	free(listing);
	// "faad" and "mp4" close the list.
	EXPECT_TRUE(g_str_has_suffix(text.c_str(), "[faad] aac\n[mp4] m4a mp4\n")) << text;
}

} // namespace
} // namespace qlx::test
