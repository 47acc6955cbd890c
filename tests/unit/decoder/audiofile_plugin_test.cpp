// audiofile_plugin_test.cpp — the "audiofile" plug-in through the decoder thread and
// decoder API, on the files of tests/fixtures/gen/audiofile.sh: WAV, AIFF and AU bit for
// bit against their source, other widths converted, seeking, refusals, broken files and
// tag reading.
#include "decoder/audiofile_plugin.h"

#include "unit/decoder/plugin_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qlx::test {
namespace {

const decoder_plugin *const audiofile_plugins[] = {&audiofile_decoder_plugin, nullptr};

// "flaky://NAME": a fixture over a seekable stream that delivers at most 4000 bytes a
// read, and nothing on every eighth read, as a network stream may.
std::atomic<unsigned> flaky_reads{0};

size_t flaky_read(input_stream *is, void *ptr, size_t size)
{
	if (flaky_reads++ % 8 == 0)
		return 0;
	return counting_file_read(is, ptr, std::min<size_t>(size, 4000));
}

bool flaky_open(input_stream *is, const char *uri);

constexpr input_plugin flaky_plugin = {
        .name = "flaky",
        .open = flaky_open,
        .close = counting_file_close,
        .read = flaky_read,
        .eof = counting_file_eof,
        .seek = counting_file_seek,
};

bool flaky_open(input_stream *is, const char *uri)
{
	static constexpr char prefix[] = "flaky://";
	if (!g_str_has_prefix(uri, prefix) ||
	    !counting_file_open(is, fixture_path("audiofile", uri + strlen(prefix)).c_str()))
		return false;
	is->plugin = &flaky_plugin;
	return true;
}

const input_plugin *const audiofile_inputs[] = {&counting_file_plugin, &remote_plugin,
                                                &seekable_plugin, &flaky_plugin, nullptr};

class audiofile_test : public plugin_test {
protected:
	audiofile_test() : plugin_test("audiofile", audiofile_plugins, "audiofile") {}

	void SetUp() override
	{
		plugin_test::SetUp();
		input_stream_global_finish();
		input_stream_replace_plugins(audiofile_inputs);
		input_stream_global_init();
	}

	// A chunk may start inside a block of the plug-in's, whose time it then carries.
	static double block_time(const audio_format &format)
	{
		return double(4080 / audio_format_frame_size(format)) / format.sample_rate;
	}

	// The source PCM of s<bits>, as the decoder API takes it.
	std::vector<uint8_t> source(unsigned bits)
	{
		return host_pcm(contents("s" + std::to_string(bits) + ".raw"), bits);
	}
};

const struct width_case {
	unsigned bits;
	audio_format format;
	float total_time;
} widths[] = {
        {16, {44100, 16, 2, false}, 1.5f},
        {24, {48000, 24, 1, false}, 1.2f},
        {8, {22050, 8, 2, false}, 0.5f},
        {32, {32000, 32, 2, false}, 0.5f},
};

TEST_F(audiofile_test, wav_aiff_and_au_decode_bit_for_bit)
{
	start_decoder();
	for (const width_case &w : widths) {
		const std::vector<uint8_t> expected = source(w.bits);
		for (const char *suffix : {".wav", ".aiff", ".au"}) {
			const std::string name = "s" + std::to_string(w.bits) + suffix;
			SCOPED_TRACE(name);
			play(fixture_song(name));

			EXPECT_EQ(state(), DECODE_STATE_STOP);
			EXPECT_EQ(dc.in_audio_format, w.format);
			EXPECT_TRUE(dc.seekable);
			EXPECT_NEAR(dc.total_time, w.total_time, 1e-4);
			EXPECT_EQ(received_pcm().size(), expected.size());
			EXPECT_TRUE(received_pcm() == expected);
			expect_times_follow_the_samples(w.format, 0, block_time(w.format));
			ASSERT_FALSE(received.empty());
			// The file's bytes over its duration.
			const double kbit =
			        double(contents(name).size()) * 8 / w.total_time / 1000;
			EXPECT_NEAR(received.back().bit_rate, kbit, 1.0);
		}
	}
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(audiofile_test, other_widths_are_converted_to_16_bits)
{
	start_decoder();
	play(fixture_song("s20.wav"));
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
	EXPECT_TRUE(received_pcm() == host_pcm(contents("s20_as_16.raw"), 16));
	EXPECT_TRUE(logged_debug("input file has 20 bit samples, converting to 16"));
}

TEST_F(audiofile_test, seeks_land_on_the_frame)
{
	// A small pool keeps the decoder in the middle of the song when it seeks.
	start_decoder(4);
	const struct {
		const char *name, *scheme;
		unsigned bits;
		double where;
		uint64_t frame;
	} cases[] = {
	        {"s16.wav", "", 16, 0.5, 22050},
	        {"s16.aiff", "", 16, 1.3, 57330},
	        {"s24.au", "", 24, 0.7, 33600},
	        {"s8.aiff", "", 8, 0.25, 5512}, // 5512.5 rounds down
	        // The seek interrupts a read that waits for the stream.
	        {"s16.wav", "flaky", 16, 0.5, 22050},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		start_and_fill(fixture_song(c.name, c.scheme), 2);
		ASSERT_EQ(state(), DECODE_STATE_DECODE);
		ASSERT_TRUE(dc_seek(player_notify, c.where));
		drain();
		EXPECT_EQ(state(), DECODE_STATE_STOP);

		const std::vector<uint8_t> all = source(c.bits);
		const size_t frame_size = audio_format_frame_size(dc.in_audio_format);
		const std::vector<uint8_t> expected(all.begin() + ptrdiff_t(c.frame * frame_size),
		                                    all.end());
		EXPECT_EQ(received_pcm().size(), expected.size());
		EXPECT_TRUE(received_pcm() == expected);
		expect_times_follow_the_samples(dc.in_audio_format,
		                                double(c.frame) / dc.in_audio_format.sample_rate,
		                                block_time(dc.in_audio_format));
	}
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(audiofile_test, refusals_and_broken_files)
{
	start_decoder();
	const struct {
		const char *name, *scheme;
		const char *warning; // nullptr: the song plays what the file holds
	} cases[] = {
	        {"s16.aiff", "test", "not seekable"},
	        {"garbage.wav", "", "failed to input stream\n"},
	        {"header_only.wav", "", "failed to input stream\n"},
	        {"nine_channels.wav", "", "Invalid audio format: 44100:16:9\n"},
	        // A chunk size of -8, which libaudiofile would walk for ever.
	        {"backwards.aiff", "", "failed to input stream\n"},
	        {"backwards.wav", "", "failed to input stream\n"},
	        {"truncated.wav", "", nullptr},
	        // Seekable, but remote: libaudiofile only needs the stream to seek.
	        {"s16.wav", "seekable", nullptr},
	        // Reads that deliver little or nothing are not the end of the file.
	        {"s16.wav", "flaky", nullptr},
	};
	const std::vector<uint8_t> s16 = source(16);
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.scheme) + " " + c.name);
		clear_logs();
		play(fixture_song(c.name, c.scheme));
		if (c.warning != nullptr) {
			EXPECT_EQ(state(), DECODE_STATE_ERROR);
			EXPECT_TRUE(received.empty());
			EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
			continue;
		}

		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(warnings(), std::vector<std::string>{});
		const std::vector<uint8_t> pcm = received_pcm();
		ASSERT_GT(pcm.size(), 0u);
		EXPECT_EQ(pcm.size() % 4, 0u);
		ASSERT_LE(pcm.size(), s16.size());
		EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), s16.begin()));
		// libaudiofile drops the block it could not read whole.
		if (g_str_has_prefix(c.name, "truncated"))
			EXPECT_NEAR(double(pcm.size()), double(s16.size()) / 2, 4080);
		else
			EXPECT_EQ(pcm.size(), s16.size());
	}
}

// libaudiofile walks a FORM size that overshoots the file by GiB in steps of 8 bytes;
// what it makes of the broken chunks is its own (it reads memory it never set), but
// the song and the tag reader end at once.
TEST_F(audiofile_test, a_form_size_beyond_the_file_ends_at_once)
{
	start_decoder();
	for (const char *name : {"overlong.aiff", "overlong2.aiff"}) {
		SCOPED_TRACE(name);
		play(fixture_song(name));
		EXPECT_NE(state(), DECODE_STATE_DECODE);
		EXPECT_LE(received_pcm().size(), 81u);

		const unique_tag t(audiofile_decoder_plugin.tag_dup(path(name).c_str()));
		if (t != nullptr) {
			EXPECT_GE(t->time, 0);
			EXPECT_TRUE(tag_is_empty(t.get()));
		}
	}
}

TEST_F(audiofile_test, a_file_without_samples_plays_nothing)
{
	start_decoder();
	play(fixture_song("empty.wav"));
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.total_time, 0.0f);
	EXPECT_TRUE(received_pcm().empty());
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(audiofile_test, stop_ends_decoding_quietly)
{
	start_decoder(8);
	start_and_fill(fixture_song("s16.wav"), 4);
	ASSERT_EQ(state(), DECODE_STATE_DECODE);
	dc_stop(player_notify);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	take_chunks();
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(audiofile_test, tag_dup_gives_the_duration_rounded_down)
{
	const struct {
		const char *name;
		int32_t time; // -2: no tag
	} cases[] = {
	        {"long.wav", 2}, // 100000 frames at 44.1 kHz: 2.27 s
	        {"s16.aiff", 1},
	        {"s24.au", 1},
	        {"s8.wav", 0},
	        {"garbage.wav", -2},
	        {"missing.wav", -2},
	        {"backwards.aiff", -2},
	        {"backwards.wav", -2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const unique_tag t(audiofile_decoder_plugin.tag_dup(path(c.name).c_str()));
		if (c.time == -2) {
			EXPECT_EQ(t, nullptr);
			EXPECT_TRUE(logged_debug("Failed to get total song time from: " + path(c.name) +
			                         "\n"));
			continue;
		}
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->time, c.time);
		EXPECT_TRUE(tag_is_empty(t.get()));
	}
}

} // namespace
} // namespace qlx::test
