// mad_plugin_test.cpp — the "mad" plug-in driven through the real decoder thread and
// decoder API into a music pipe, on the files of tests/fixtures/gen/mp3.sh: gapless
// trimming, tags and replay gain found in the stream, seeks through the frame table,
// durations and refusals. Expected PCM comes from a plain libmad loop over the whole
// file, counts from the sources.
#include "decoder/mad_plugin.h"

#include "unit/db/tag_test_env.h"
#include "unit/decoder/log_capture.h"
#include "unit/player/decoder_test_env.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <id3tag.h>
#include <mad.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qlx::test {
namespace {

constexpr unsigned GAPLESS_START = 576 + 529; // lame's delay and the decoder's

std::string fixture(const std::string &name)
{
	const char *dir = g_getenv("QLX_FIXTURES");
	if (dir == nullptr) {
		ADD_FAILURE() << "QLX_FIXTURES is not set";
		return name;
	}
	return std::string(dir) + "/mp3/" + name;
}

std::string read_file(const std::string &path)
{
	gchar *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
		ADD_FAILURE() << "cannot read " << path;
		return {};
	}
	const unique_gchar owned(contents);
	return std::string(contents, length);
}

// One frame as a plain libmad loop over the whole file decodes it.
struct ref_frame {
	size_t offset = 0; // in the file
	long end_ms = 0;   // of the frame, counting from the first one
	unsigned channels = 0;
	std::vector<int32_t> samples; // interleaved
};

std::vector<ref_frame> reference_decode(const std::string &file)
{
	const std::string bytes = file + std::string(MAD_BUFFER_GUARD, '\0');
	const auto *base = reinterpret_cast<const unsigned char *>(bytes.data());

	mad_stream stream;
	mad_frame frame;
	mad_synth synth;
	mad_stream_init(&stream);
	mad_stream_options(&stream, MAD_OPTION_IGNORECRC);
	mad_frame_init(&frame);
	mad_synth_init(&synth);
	mad_stream_buffer(&stream, base, bytes.size());

	std::vector<ref_frame> frames;
	mad_timer_t timer = mad_timer_zero;
	for (;;) {
		if (mad_frame_decode(&frame, &stream) != 0) {
			if (stream.error == MAD_ERROR_LOSTSYNC) {
				const long size = id3_tag_query(stream.this_frame,
				                                stream.bufend - stream.this_frame);
				if (size > 0)
					mad_stream_skip(&stream, size);
			}
			if (MAD_RECOVERABLE(stream.error))
				continue;
			break;
		}

		mad_synth_frame(&synth, &frame);
		mad_timer_add(&timer, frame.header.duration);

		ref_frame f;
		f.offset = size_t(stream.this_frame - base);
		f.end_ms = mad_timer_count(timer, MAD_UNITS_MILLISECONDS);
		f.channels = synth.pcm.channels;
		for (unsigned i = 0; i < synth.pcm.length; ++i)
			for (unsigned c = 0; c < synth.pcm.channels; ++c)
				f.samples.push_back(mad_sample_to_24(synth.pcm.samples[c][i]));
		frames.push_back(std::move(f));
	}

	mad_frame_finish(&frame);
	mad_stream_finish(&stream);
	return frames;
}

// The samples of frames[first...], end to end.
std::vector<int32_t> joined(const std::vector<ref_frame> &frames, size_t first)
{
	std::vector<int32_t> samples;
	for (size_t i = first; i < frames.size(); ++i)
		samples.insert(samples.end(), frames[i].samples.begin(), frames[i].samples.end());
	return samples;
}

std::vector<int32_t> slice(const std::vector<int32_t> &v, size_t from, size_t to)
{
	from = std::min(from, v.size());
	to = std::min(std::max(to, from), v.size());
	return std::vector<int32_t>(v.begin() + ptrdiff_t(from), v.begin() + ptrdiff_t(to));
}

// The 16-bit source PCM of a fixture.
std::vector<int16_t> source_samples(const char *name)
{
	const std::string raw = read_file(fixture(name));
	std::vector<int16_t> samples(raw.size() / 2);
	memcpy(samples.data(), raw.data(), samples.size() * 2);
	return samples;
}

// The lag (in frames) at which `decoded` best matches `source`.
int best_lag(const std::vector<int32_t> &decoded, const std::vector<int16_t> &source,
             unsigned channels)
{
	const long frames = long(std::min(decoded.size(), source.size()) / channels);
	const long window_start = frames / 4, window = std::min(frames / 2, 4096L);
	int best = INT_MIN;
	double best_sum = 0;
	for (int lag = -1200; lag <= 1200; ++lag) {
		double sum = 0;
		for (long n = window_start; n < window_start + window; ++n) {
			const long m = n + lag;
			if (m < 0 || m >= frames)
				continue;
			for (unsigned c = 0; c < channels; ++c)
				sum += double(decoded[size_t(n) * channels + c]) *
				       double(source[size_t(m) * channels + c]);
		}
		if (best == INT_MIN || sum > best_sum) {
			best = lag;
			best_sum = sum;
		}
	}
	return best;
}

// "file" for absolute paths, recording every seek.
struct seek_call {
	input_offset offset;
	int whence;
	bool operator==(const seek_call &) const = default;
};
std::mutex seeks_mutex;
std::vector<seek_call> seeks;

bool recording_open(input_stream *is, const char *uri);

void recording_close(input_stream *is)
{
	++file_closes;
	file_input_plugin.close(is);
}

size_t recording_read(input_stream *is, void *ptr, size_t size)
{
	return file_input_plugin.read(is, ptr, size);
}

bool recording_eof(input_stream *is)
{
	return file_input_plugin.eof(is);
}

bool recording_seek(input_stream *is, input_offset offset, int whence)
{
	{
		const std::lock_guard lock(seeks_mutex);
		seeks.push_back({offset, whence});
	}
	return file_input_plugin.seek(is, offset, whence);
}

constexpr input_plugin recording_file_plugin = {
        .name = "file",
        .open = recording_open,
        .close = recording_close,
        .read = recording_read,
        .eof = recording_eof,
        .seek = recording_seek,
};

bool recording_open(input_stream *is, const char *uri)
{
	if (!file_input_plugin.open(is, uri))
		return false;
	is->plugin = &recording_file_plugin;
	++file_opens;
	return true;
}

// "stall://": serves stall_content, then neither data nor an end, as a network
// stream that went quiet; counts the reads that found nothing.
std::string stall_content;
std::atomic<unsigned> stalled_reads{0};
std::atomic<int> stall_opens{0}, stall_closes{0};

bool stall_open(input_stream *is, const char *uri);

void stall_close(input_stream *)
{
	++stall_closes;
}

size_t stall_read(input_stream *is, void *ptr, size_t size)
{
	const size_t offset = size_t(is->offset);
	const size_t n =
	        std::min(size, stall_content.size() - std::min(offset, stall_content.size()));
	if (n == 0) {
		++stalled_reads;
		return 0;
	}
	memcpy(ptr, stall_content.data() + offset, n);
	is->offset += input_offset(n);
	return n;
}

bool stall_eof(input_stream *)
{
	return false;
}

constexpr input_plugin stall_plugin = {
        .name = "stall",
        .open = stall_open,
        .close = stall_close,
        .read = stall_read,
        .eof = stall_eof,
};

bool stall_open(input_stream *is, const char *uri)
{
	if (!g_str_has_prefix(uri, "stall://"))
		return false;
	is->plugin = &stall_plugin;
	is->ready = true;
	is->mime = g_strdup("audio/mpeg");
	++stall_opens;
	return true;
}

const input_plugin *const mad_input_plugins[] = {&recording_file_plugin, &remote_plugin,
                                                 &stall_plugin, nullptr};
const decoder_plugin *const mad_plugins[] = {&mad_decoder_plugin, nullptr};

class mad_test : public decoder_test {
protected:
	void SetUp() override
	{
		decoder_test::SetUp();
		input_stream_global_finish();
		input_stream_replace_plugins(mad_input_plugins);
		input_stream_global_init();
		use_plugins(mad_plugins);
		seeks.clear();
		saved_log_handler = g_log_set_default_handler(log_capture::handler, &logs);
	}

	void TearDown() override
	{
		decoder_test::TearDown();
		g_log_set_default_handler(saved_log_handler, nullptr);
	}

	static void use_plugins(const decoder_plugin *const *plugins)
	{
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(plugins);
		decoder_plugin_init_all();
	}

	static void set_gapless(bool on)
	{
		config_global_finish();
		test::load_config(on ? "gapless_mp3_playback \"yes\"\n"
		                     : "gapless_mp3_playback \"no\"\n");
		decoder_plugin_init_all();
	}

	void play_file(const std::string &name, unsigned chunks = 256)
	{
		play_path(fixture(name), chunks);
	}

	std::vector<int32_t> decode_file(const std::string &name)
	{
		play_file(name);
		drain();
		return received_samples();
	}

	// Over a stream that cannot seek.
	std::vector<int32_t> decode_remote(const std::string &name)
	{
		play_remote(name, read_file(fixture(name)), "audio/mpeg");
		return received_samples();
	}

	std::vector<int32_t> received_samples() const
	{
		const std::vector<uint8_t> pcm = received_pcm();
		std::vector<int32_t> samples(pcm.size() / 4);
		memcpy(samples.data(), pcm.data(), samples.size() * 4);
		return samples;
	}

	log_capture logs;
	GLogFunc saved_log_handler = nullptr;
};

// What the gapless decode of s44.mp3 yields, from the reference loop.
std::vector<int32_t> s44_gapless()
{
	const std::vector<int32_t> all = joined(reference_decode(read_file(fixture("s44.mp3"))), 1);
	return slice(all, GAPLESS_START * 2, (GAPLESS_START + 44100) * 2);
}

TEST_F(mad_test, gapless_decode_yields_exactly_the_source_samples)
{
	const struct {
		const char *mp3, *raw;
		unsigned rate, channels, source_frames, mp3_frames;
	} cases[] = {
	        {"s44.mp3", "s44.raw", 44100, 2, 44100, 40},
	        {"m48.mp3", "m48.raw", 48000, 1, 48000, 43},
	        {"long.mp3", "long.raw", 44100, 2, 110250, 97},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.mp3);
		const std::vector<int32_t> out = decode_file(c.mp3);

		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format,
		          (audio_format{c.rate, 24, uint8_t(c.channels), false}));
		EXPECT_TRUE(dc.seekable);
		// The Xing/Info frame count, each frame 1152 samples.
		EXPECT_NEAR(dc.total_time, c.mp3_frames * 1152.0 / c.rate, 0.001);

		ASSERT_EQ(out.size(), size_t(c.source_frames) * c.channels);

		// The untrimmed decode behind the Info frame, shifted by delay + 529.
		const std::vector<ref_frame> ref = reference_decode(read_file(fixture(c.mp3)));
		ASSERT_EQ(ref.size(), c.mp3_frames + 1u);
		const std::vector<int32_t> untrimmed = joined(ref, 1);
		EXPECT_EQ(out, slice(untrimmed, size_t(GAPLESS_START) * c.channels,
		                     size_t(GAPLESS_START + c.source_frames) * c.channels));

		// ... which puts every sample where it was in the source.
		EXPECT_EQ(best_lag(out, source_samples(c.raw), c.channels), 0);

		finish_song();
	}
}

TEST_F(mad_test, without_gapless_or_over_a_stream_that_cannot_seek_only_the_info_frame_is_cut)
{
	const std::vector<int32_t> untrimmed =
	        joined(reference_decode(read_file(fixture("s44.mp3"))), 1);
	ASSERT_EQ(untrimmed.size(), 40u * 1152 * 2);

	{
		SCOPED_TRACE("gapless off");
		set_gapless(false);
		EXPECT_EQ(decode_file("s44.mp3"), untrimmed);
		EXPECT_TRUE(dc.seekable);
		finish_song();
	}

	{
		SCOPED_TRACE("gapless on, stream that cannot seek");
		set_gapless(true);
		EXPECT_EQ(decode_remote("s44.mp3"), untrimmed);
		EXPECT_FALSE(dc.seekable);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
	}
}

TEST_F(mad_test, layer_ii_from_another_encoder_decodes_every_frame)
{
	const std::vector<int32_t> out = decode_file("layer2.mp2");
	const unsigned frames = unsigned(std::stoul(read_file(fixture("layer2.mp2.frames"))));

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 24, 2, false}));
	ASSERT_EQ(out.size(), size_t(frames) * 1152 * 2);
	EXPECT_EQ(out, joined(reference_decode(read_file(fixture("layer2.mp2"))), 0));
	// No Xing header: the duration is estimated from the size and the bit rate.
	EXPECT_NEAR(dc.total_time, 24450 * 8.0 / 192000, 0.001);
}

// The reference frames in `channels` channels: a mono frame fills both channels of a
// stereo stream, a stereo frame gives its first channel to a mono stream.
std::vector<int32_t> in_channels(const std::vector<ref_frame> &frames, unsigned channels)
{
	std::vector<int32_t> samples;
	for (const ref_frame &f : frames) {
		for (size_t i = 0; i < f.samples.size() / f.channels; ++i)
			for (unsigned c = 0; c < channels; ++c)
				samples.push_back(
				        f.samples[i * f.channels + (c < f.channels ? c : 0)]);
	}
	return samples;
}

TEST_F(mad_test, the_first_frame_fixes_the_format_and_the_layer)
{
	const struct {
		const char *name;
		unsigned channels;
		const char *expected; // decoded by the reference loop
	} cases[] = {
	        {"stereo_then_mono.mp2", 2, "stereo_then_mono.mp2"},
	        {"mono_then_stereo.mp2", 1, "mono_then_stereo.mp2"},
	        // The layer III frames behind layer II ones are skipped.
	        {"layer2_then_3.mp2", 2, "layer2.mp2"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::vector<int32_t> out = decode_file(c.name);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format,
		          (audio_format{44100, 24, uint8_t(c.channels), false}));
		EXPECT_EQ(out, in_channels(reference_decode(read_file(fixture(c.expected))),
		                           c.channels));
		finish_song();
	}
}

// The samples before the first chunk after `first` that carries a tag, and the titles
// of those chunks.
std::pair<size_t, std::vector<std::string>> later_tags(const std::vector<received_chunk> &chunks,
                                                       unsigned frame_size)
{
	size_t before = 0;
	std::vector<std::string> titles;
	for (size_t i = 1; i < chunks.size(); ++i) {
		if (chunks[i].tag == nullptr)
			continue;
		if (titles.empty())
			for (size_t j = 0; j < i; ++j)
				before += chunks[j].data.size() / frame_size;
		titles.push_back(tag_value(chunks[i].tag.get(), TAG_ITEM_TITLE));
	}
	return {before, titles};
}

TEST_F(mad_test, id3v2_tags_in_the_stream_are_sent_where_they_stand)
{
	const std::vector<int32_t> s44 = s44_gapless();
	const std::vector<int32_t> mp2 =
	        joined(reference_decode(read_file(fixture("layer2.mp2"))), 0);

	const struct {
		const char *name;
		const std::vector<int32_t> &expected;
		const char *first_title; // in the first chunk, "" for none
		const char *later_title; // in a later chunk, "" for none
	} cases[] = {
	        {"s44.mp3", s44, "", ""},
	        {"front_tag.mp3", s44, "Front", ""},
	        {"big_tag.mp3", s44, "Big", ""}, // read on past the input buffer
	        {"garbage_front.mp3", s44, "", ""},
	        {"mid_tag.mp2", mp2, "Front", "Middle"}, // behind the 20th frame
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(decode_file(c.name), c.expected);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		ASSERT_FALSE(received.empty());

		EXPECT_EQ(tag_value(received[0].tag.get(), TAG_ITEM_TITLE), c.first_title);
		if (std::string(c.name) == "front_tag.mp3") {
			EXPECT_EQ(tag_value(received[0].tag.get(), TAG_ITEM_ARTIST), "Artist");
		}

		const auto [before, titles] = later_tags(received, 8);
		if (*c.later_title == '\0') {
			EXPECT_TRUE(titles.empty());
		} else {
			EXPECT_EQ(titles, std::vector<std::string>{c.later_title});
			// It applies from the 21st frame on.
			EXPECT_EQ(before, 20u * 1152);
		}

		finish_song();
	}
}

TEST_F(mad_test, frames_that_cannot_be_decoded_keep_their_place_in_time)
{
	// Behind the tag libmad has no bit reservoir for the frames that follow, until
	// one carries all its data itself.
	const std::vector<int32_t> out = decode_file("mid_tag.mp3");
	const std::vector<int32_t> whole = s44_gapless();
	const std::vector<ref_frame> ref = reference_decode(read_file(fixture("s44.mp3")));
	const size_t at_tag = 20 * 1152 - GAPLESS_START; // samples before the tag

	// Whole frames are missing, and the gapless end is still cut at the right frame.
	ASSERT_LT(out.size(), whole.size());
	ASSERT_EQ((whole.size() - out.size()) % (1152 * 2), 0u);
	const size_t lost = (whole.size() - out.size()) / (1152 * 2);
	EXPECT_LE(lost, 3u);

	EXPECT_EQ(slice(out, 0, at_tag * 2), slice(whole, 0, at_tag * 2));
	// The first frame decoded again overlaps with the last one before the tag.
	EXPECT_EQ(slice(out, (at_tag + 1152) * 2, SIZE_MAX),
	          slice(whole, (at_tag + (lost + 1) * 1152) * 2, SIZE_MAX));

	const auto [before, titles] = later_tags(received, 8);
	EXPECT_EQ(titles, std::vector<std::string>{"Middle"});
	EXPECT_EQ(before, at_tag);
	// What follows the tag is labelled with the time of the frame it comes from.
	for (const received_chunk &r : received) {
		if (r.tag != nullptr) {
			EXPECT_FLOAT_EQ(r.time, float(ref[21 + lost].end_ms / 1000.0));
		}
	}
	EXPECT_EQ(state(), DECODE_STATE_STOP);
}

TEST_F(mad_test, a_truncated_file_decodes_its_whole_frames)
{
	const std::vector<int32_t> out = decode_file("truncated.mp3");
	EXPECT_EQ(state(), DECODE_STATE_STOP);

	const std::vector<ref_frame> ref = reference_decode(read_file(fixture("truncated.mp3")));
	ASSERT_GT(ref.size(), 10u);
	EXPECT_EQ(out, slice(joined(ref, 1), GAPLESS_START * 2, SIZE_MAX));

	// ... the beginning of the whole file's decode.
	const std::vector<int32_t> whole = s44_gapless();
	EXPECT_EQ(out, slice(whole, 0, out.size()));
	EXPECT_FALSE(logs.has_text("unrecoverable"));
}

TEST_F(mad_test, streams_without_an_acceptable_frame_are_refused)
{
	const struct {
		const char *name;
		const char *warning;
	} cases[] = {
	        // Layer I frames that libmad decodes, but the plug-in never accepts.
	        {"layer1.mp3", "Input does not appear to be a mp3 bit stream.\n"},
	        {"garbage.mp3", "Input does not appear to be a mp3 bit stream.\n"},
	        {"too_many.mp3", "mp3 file header indicates too many frames: 8388609\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		logs.clear();
		play_file(c.name);
		drain();

		EXPECT_TRUE(failed());
		EXPECT_TRUE(received.empty());
		EXPECT_TRUE(logs.has(c.warning));

		// The database gets no duration either.
		const std::string path = fixture(c.name);
		EXPECT_EQ(mad_decoder_plugin.tag_dup(path.c_str()), nullptr);
		EXPECT_TRUE(logs.has("Failed to get total song time from: " + path));

		finish_song();
	}
}

TEST_F(mad_test, a_tag_cut_short_by_the_end_of_the_stream_is_dropped)
{
	play_file("cut_tag.mp3");
	drain();

	EXPECT_TRUE(logs.has("error parsing ID3 tag"));
	EXPECT_TRUE(logs.has("Input does not appear to be a mp3 bit stream.\n"));
	EXPECT_TRUE(failed());
	EXPECT_TRUE(received.empty());
}

TEST_F(mad_test, replay_gain_comes_from_txxx_rva2_or_the_lame_tag)
{
	const struct {
		const char *name;
		int mode;
		const char *applied; // what the decoder API computed its scale from
		const char *detail;  // a debug line of the plug-in, "" for none
	} cases[] = {
	        // Keys in any case; the number stops at its unit.
	        {"txxx.mp3", REPLAY_GAIN_TRACK, "track scale with gain -6.500000, peak 0.800000",
	         ""},
	        {"txxx.mp3", REPLAY_GAIN_ALBUM, "album scale with gain 1.250000, peak 0.900000",
	         ""},
	        // The master-volume record, behind a record of another channel.
	        {"rva2.mp3", REPLAY_GAIN_TRACK, "track scale with gain -2.000000, peak 0.000000",
	         "parseRVA2: Relative Volume -2.0 dB adjustment (track)\n"},
	        {"rva2.mp3", REPLAY_GAIN_ALBUM, "album scale with gain -2.000000, peak 0.000000",
	         ""},
	        // lame 3.100 wrote -11.9 dB; 3.90 wrote +3.0 dB that stands for 9.0 dB.
	        {"s44.mp3", REPLAY_GAIN_TRACK, "track scale with gain -11.900000, peak 0.000000",
	         "LAME track gain found: -11.900000\n"},
	        {"lame390.mp3", REPLAY_GAIN_TRACK, "track scale with gain 9.000000, peak 0.000000",
	         "detected LAME version 3.90 (\"LAME3.90 \")\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) +
		             (c.mode == REPLAY_GAIN_TRACK ? " track" : " album"));
		logs.clear();
		replay_gain_mode = c.mode;
		decode_file(c.name);

		EXPECT_TRUE(logs.has(std::string("computing ReplayGain ") + c.applied + "\n"));
		EXPECT_FALSE(logs.has_text("ReplayGain is missing"));
		if (*c.detail != '\0') {
			EXPECT_TRUE(logs.has(c.detail));
		}

		finish_song();
	}

	EXPECT_TRUE(logs.has("encoder delay is 576, encoder padding is 1404\n"));
}

// Expected output after a seek that resumes at reference frame `frame` of s44.mp3:
// everything up to the gapless end.
std::vector<int32_t> s44_from_frame(const std::vector<ref_frame> &ref, size_t frame)
{
	const std::vector<int32_t> untrimmed = joined(ref, 1);
	return slice(untrimmed, (frame - 1) * 1152 * 2, (GAPLESS_START + 44100) * 2);
}

TEST_F(mad_test, a_backward_seek_resumes_at_the_frame_holding_the_target)
{
	const std::vector<ref_frame> ref = reference_decode(read_file(fixture("s44.mp3")));

	for (const double target : {0.3, 0.0}) {
		SCOPED_TRACE(target);
		size_t holding = 0;
		while (ref[holding].end_ms / 1000.0 < target)
			++holding;
		// At the Info frame the decoder goes on with the first audio frame.
		const size_t resumed = holding == 0 ? 1 : holding;

		// 70 chunks of 512 samples hold about 0.8 s.
		seeks.clear();
		play_file("s44.mp3", 70);
		wait_for_pipe(69);
		ASSERT_TRUE(dc_seek(player_notify, target));
		drain();

		// One seek, after the decoder thread's rewind before the plug-in ran: to
		// the table's offset of a frame shortly before the one holding the target,
		// for the frames that prime the decoder.
		ASSERT_EQ(seeks.size(), 2u);
		EXPECT_EQ(seeks[0], (seek_call{0, SEEK_SET}));
		EXPECT_EQ(seeks[1].whence, SEEK_SET);
		size_t primer = 0;
		while (primer < ref.size() && input_offset(ref[primer].offset) != seeks[1].offset)
			++primer;
		EXPECT_LE(primer, holding);
		EXPECT_LE(holding, primer + 4);

		ASSERT_FALSE(received.empty());
		EXPECT_FLOAT_EQ(received.front().time, float(ref[resumed].end_ms / 1000.0));
		for (const received_chunk &r : received)
			EXPECT_GE(r.time, received.front().time);
		// Sample for sample what an uninterrupted decode gives from there.
		EXPECT_EQ(received_samples(), s44_from_frame(ref, resumed));
		EXPECT_EQ(state(), DECODE_STATE_STOP);

		finish_song();
	}
}

TEST_F(mad_test, a_seek_beyond_the_decoded_part_resumes_at_the_first_frame_ending_after_it)
{
	const std::vector<ref_frame> ref = reference_decode(read_file(fixture("s44.mp3")));
	size_t frame = 0;
	while (ref[frame].end_ms / 1000.0 < 0.6)
		++frame;

	// Four chunks hold two frames: the decoder waits long before 0.6 s.
	play_file("s44.mp3", 4);
	wait_for_pipe(3);
	ASSERT_TRUE(dc_seek(player_notify, 0.6));
	drain();

	// Read on, without seeking the stream.
	EXPECT_EQ(seeks, (std::vector<seek_call>{{0, SEEK_SET}}));
	ASSERT_FALSE(received.empty());
	EXPECT_FLOAT_EQ(received.front().time, float(ref[frame].end_ms / 1000.0));
	EXPECT_EQ(received_samples(), s44_from_frame(ref, frame));
	EXPECT_EQ(state(), DECODE_STATE_STOP);
}

TEST_F(mad_test, a_stop_while_decoding_ends_the_song)
{
	play_file("s44.mp3", 4);
	wait_for_pipe(3);
	dc_stop(player_notify);

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	take_chunks();
	EXPECT_LT(received_samples().size(), 44100u * 2);
	EXPECT_FALSE(logs.has_text("Input does not appear"));
}

TEST_F(mad_test, a_stop_while_looking_for_the_first_frame_is_no_refusal)
{
	stall_content = std::string(3000, 'x');
	stalled_reads = 0;
	stall_opens = stall_closes = 0;
	start_decoder(8);
	dc_start(player_notify, remote_song("stall://host/quiet.mp3"));
	while (stalled_reads == 0)
		std::this_thread::yield();
	dc_stop(player_notify);

	EXPECT_TRUE(received.empty());
	EXPECT_FALSE(logs.has_text("Input does not appear"));
	dc_quit();
	EXPECT_EQ(stall_opens, 1);
	EXPECT_EQ(stall_closes, 1);
	music_pipe_free(pipe);
	music_buffer_free(buffer);
}

TEST_F(mad_test, a_seek_beyond_the_end_finishes_and_the_song_ends)
{
	play_file("s44.mp3", 4);
	wait_for_pipe(3);
	ASSERT_TRUE(dc_seek(player_notify, 5.0));
	drain();

	EXPECT_TRUE(received.empty());
	EXPECT_EQ(state(), DECODE_STATE_STOP);
}

TEST_F(mad_test, tag_dup_reports_the_duration_rounded_to_seconds)
{
	const struct {
		const char *name;
		int seconds;
	} cases[] = {
	        {"s44.mp3", 1},    // 40 × 1152 / 44100 s
	        {"long.mp3", 3},   // 97 frames: 2.534 s; the size would say 1.5 s
	        {"m48.mp3", 1},    // 43 × 24 ms
	        {"lsf.mp3", 3},    // the Xing header behind 9 bytes of side info
	        {"crc.mp3", 3},    // a CRC before the side info: "ng" is all that is left
	        {"layer2.mp2", 1}, // no header: size × 8 / bit rate
	        {"front_tag.mp3", 1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tag *t = mad_decoder_plugin.tag_dup(fixture(c.name).c_str());
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->time, c.seconds);
		EXPECT_TRUE(tag_is_empty(t));
		tag_free(t);
	}

	const std::string missing = fixture("missing.mp3");
	EXPECT_EQ(mad_decoder_plugin.tag_dup(missing.c_str()), nullptr);
	EXPECT_TRUE(logs.has("Failed to get total song time from: " + missing));
	EXPECT_EQ(file_opens, file_closes);
}

TEST(mad_plugin, samples_are_rounded_and_clipped_to_24_bits)
{
	const struct {
		int32_t in, out;
	} cases[] = {
	        {0, 0},
	        {15, 0},
	        {16, 1}, // rounds half up
	        {-16, 0},
	        {-17, -1},
	        {MAD_F_ONE / 2, 1 << 22},
	        {MAD_F_ONE - 17, 8388607},
	        {MAD_F_ONE - 16, 8388607},
	        {MAD_F_ONE, 8388607}, // exactly 1.0
	        {INT32_MAX, 8388607},
	        {-MAD_F_ONE, -8388608},
	        {-MAD_F_ONE - 17, -8388608},
	        {INT32_MIN, -8388608},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mad_sample_to_24(c.in), c.out) << c.in;
}

TEST_F(mad_test, the_registry_offers_mad_for_its_suffixes_and_mime_type)
{
	use_plugins(nullptr);
	decoder_plugin_cursor cursor;
	EXPECT_EQ(decoder_plugin_from_suffix("mp3", false, cursor), &mad_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_suffix("MP2", false, cursor), &mad_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_mime_type("audio/mpeg", false, cursor), &mad_decoder_plugin);
	EXPECT_EQ(decoder_plugin_from_name("mad"), &mad_decoder_plugin);
	EXPECT_EQ(mad_decoder_plugin.file_decode, nullptr);
	EXPECT_EQ(mad_decoder_plugin.container_scan, nullptr);
}

} // namespace
} // namespace qlx::test
