// vorbis_plugin_test.cpp — the "vorbis" plug-in (and "oggflac" behind it) through the
// decoder thread and decoder API, on the files of tests/fixtures/gen/vorbis.sh: the PCM
// against libvorbis's own decode of the same files, comments, replay gain, chained
// streams, seeking, broken files and tag reading.
#include "decoder/vorbis_plugin.h"

#include "decoder/flac_plugin.h"
#include "unit/decoder/plugin_test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qlx::test {
namespace {

const decoder_plugin *const ogg_plugins[] = {&vorbis_decoder_plugin, &oggflac_decoder_plugin,
                                             nullptr};

// Tremor decodes with integers, libvorbis with floats: they differ by a few steps.
constexpr int max_difference = 8;

class vorbis_test : public plugin_test {
protected:
	vorbis_test() : plugin_test("vorbis", ogg_plugins, "vorbis") {}

	std::vector<int16_t> reference(const std::string &name)
	{
		return as_samples16(host_pcm(contents(name), 16));
	}

	std::vector<int16_t> decoded() const { return as_samples16(received_pcm()); }

	// The samples of `decoded` match `ref` from sample `offset` on, as far as both go.
	static void expect_close(const std::vector<int16_t> &decoded,
	                         const std::vector<int16_t> &ref, size_t offset = 0)
	{
		ASSERT_LE(offset, ref.size());
		const size_t n = std::min(decoded.size(), ref.size() - offset);
		int worst = 0;
		size_t worst_at = 0;
		for (size_t i = 0; i < n; ++i) {
			const int d = std::abs(int(decoded[i]) - int(ref[offset + i]));
			if (d > worst) {
				worst = d;
				worst_at = i;
			}
		}
		EXPECT_LE(worst, max_difference) << "at sample " << worst_at << " of " << n;
	}

	// Mean absolute sample value of samples [from, to).
	static double level(const std::vector<int16_t> &s, size_t from, size_t to)
	{
		double sum = 0;
		for (size_t i = from; i < to; ++i)
			sum += std::abs(double(s[i]));
		return sum / double(to - from);
	}
};

TEST_F(vorbis_test, decodes_the_source_samples_as_libvorbis_does)
{
	start_decoder();
	const struct {
		const char *name, *scheme, *source, *ref;
		audio_format format;
		bool seekable;
		float total_time;
	} cases[] = {
	        {"s44.ogg", "", "s44.raw", "s44.ref", {44100, 16, 2, false}, true, 3.0f},
	        {"m22.ogg", "", "m22.raw", "m22.ref", {22050, 16, 1, false}, true, 2.6f},
	        // A stream that cannot rewind after the Ogg FLAC probe, nor seek.
	        {"s44.ogg", "test", "s44.raw", "s44.ref", {44100, 16, 2, false}, false, 0},
	        // Seekable, but a remote URI: treated as a stream that cannot seek.
	        {"m22.ogg", "seekable", "m22.raw", "m22.ref", {22050, 16, 1, false}, false, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.scheme) + " " + c.name);
		play(fixture_song(c.name, c.scheme));

		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format, c.format);
		EXPECT_EQ(dc.seekable, c.seekable);
		EXPECT_NEAR(dc.total_time, c.total_time, 1e-3);

		const std::vector<int16_t> out = decoded();
		const std::vector<int16_t> ref = reference(c.ref);
		EXPECT_EQ(out.size(), contents(c.source).size() / 2);
		EXPECT_EQ(out.size(), ref.size());
		expect_close(out, ref);
		// Ogg pages carry whole packets, at most 2048 frames a block.
		expect_times_follow_the_samples(c.format, 0, 4096.0 / c.format.sample_rate);
		ASSERT_FALSE(received.empty());
		EXPECT_GT(received.back().bit_rate, 0u);
	}
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(vorbis_test, comments_become_one_tag_before_the_pcm)
{
	start_decoder();
	play(fixture_song("s44.ogg"));
	ASSERT_FALSE(received.empty());
	const tag *t = received.front().tag.get();
	ASSERT_NE(t, nullptr);

	// "artistsorting=no" and "UNKNOWN=U" name no tag type: "=" must follow the name.
	const std::vector<std::pair<tag_type, std::string>> expected = {
	        {TAG_ITEM_TITLE, "Noise"},      {TAG_ITEM_ARTIST, "Artist"},
	        {TAG_ITEM_ARTIST_SORT, "x"},    {TAG_ITEM_ALBUM_ARTIST, "X"},
	        {TAG_ITEM_TRACK, "3"},          {TAG_ITEM_DISC, "1"},
	};
	ASSERT_EQ(t->num_items, expected.size());
	for (size_t i = 0; i < expected.size(); ++i) {
		EXPECT_EQ(t->items[i]->type, expected[i].first) << i;
		EXPECT_EQ(std::string(t->items[i]->value), expected[i].second) << i;
	}
	for (size_t i = 1; i < received.size(); ++i)
		EXPECT_EQ(received[i].tag, nullptr) << i;

	// Comments that map to nothing send no tag.
	play(fixture_song("m22.ogg"));
	for (const received_chunk &r : received)
		EXPECT_EQ(r.tag, nullptr);
}

TEST_F(vorbis_test, replay_gain_comes_from_the_comments)
{
	start_decoder();
	const std::vector<int16_t> ref = reference("s44.ref");
	const struct {
		int mode;
		double factor; // of the levels
	} cases[] = {
	        {REPLAY_GAIN_OFF, 1.0},
	        {REPLAY_GAIN_TRACK, 0.5},           // -6.02 dB
	        {REPLAY_GAIN_ALBUM, 1.3335},        // +2.5 dB, no album peak to limit it
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		replay_gain_mode = c.mode;
		play(fixture_song("s44.ogg"));
		const std::vector<int16_t> out = decoded();
		ASSERT_EQ(out.size(), ref.size());
		EXPECT_NEAR(level(out, 0, out.size()) / level(ref, 0, ref.size()), c.factor, 0.01);
	}
}

TEST_F(vorbis_test, chained_sections_send_a_tag_each_and_play_as_one_song)
{
	start_decoder();
	std::vector<int16_t> first = reference("chained_first.ref");
	const std::vector<int16_t> second = reference("chained_second.ref");
	std::vector<int16_t> both = first;
	both.insert(both.end(), second.begin(), second.end());

	for (const char *scheme : {"", "test"}) {
		SCOPED_TRACE(scheme);
		replay_gain_mode = REPLAY_GAIN_TRACK;
		play(fixture_song("chained.ogg", scheme));
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
		// The whole chain's duration, when the file can be scanned for it.
		EXPECT_NEAR(dc.total_time, *scheme == '\0' ? 2.5f : 0.0f, 1e-3);

		// Each section's tag comes before its first sample.
		std::vector<std::string> titles;
		std::vector<size_t> tag_at;
		size_t samples = 0;
		for (const received_chunk &r : received) {
			if (r.tag != nullptr) {
				titles.push_back(tag_value(r.tag.get(), TAG_ITEM_TITLE));
				tag_at.push_back(samples);
			}
			samples += r.data.size() / 2;
		}
		EXPECT_EQ(titles, (std::vector<std::string>{"First", "Second"}));
		EXPECT_EQ(tag_at, (std::vector<size_t>{0, first.size()}));

		const std::vector<int16_t> out = decoded();
		ASSERT_EQ(out.size(), both.size());
		expect_close(std::vector<int16_t>(out.begin(), out.begin() + ptrdiff_t(first.size())),
		             first);
		// Only the second section carries replay gain: -6.02 dB halves it.
		EXPECT_NEAR(level(out, first.size(), out.size()) / level(second, 0, second.size()),
		            0.5, 0.01);
		expect_times_follow_the_samples(dc.in_audio_format, 0, 4096.0 / 44100);
	}
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(vorbis_test, a_section_of_another_format_ends_the_song)
{
	start_decoder();
	const std::vector<int16_t> first = reference("chained_first.ref");
	for (const char *scheme : {"", "test"}) {
		SCOPED_TRACE(scheme);
		clear_logs();
		play(fixture_song("chained_format.ogg", scheme));
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
		const std::vector<int16_t> out = decoded();
		EXPECT_EQ(out.size(), first.size());
		expect_close(out, first);
		EXPECT_EQ(warnings(), (std::vector<std::string>{
		                              "section format 22050:16:1 differs from the stream's "
		                              "44100:16:2\n"}));
	}
}

TEST_F(vorbis_test, seeks_land_on_the_page_before_the_target)
{
	// A small pool keeps the decoder in the middle of the song when it seeks.
	start_decoder(8);
	const std::vector<int16_t> ref = reference("s44.ref");
	for (const double where : {1.25, 0.3, 2.9}) {
		SCOPED_TRACE(where);
		start_and_fill(fixture_song("s44.ogg"), 4);
		ASSERT_EQ(state(), DECODE_STATE_DECODE);
		ASSERT_TRUE(dc_seek(player_notify, where));
		drain();
		EXPECT_EQ(state(), DECODE_STATE_STOP);

		ASSERT_FALSE(received.empty());
		const double landed = received.front().time;
		// Pages of this file last well under half a second.
		EXPECT_LE(landed, where + 1e-6);
		EXPECT_GT(landed, where - 0.5);

		const size_t frame = size_t(std::lround(landed * 44100));
		const std::vector<int16_t> out = decoded();
		EXPECT_EQ(out.size(), ref.size() - 2 * frame);
		expect_close(out, ref, 2 * frame);
		expect_times_follow_the_samples(dc.in_audio_format, landed, 4096.0 / 44100);
	}
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(vorbis_test, ogg_flac_is_left_to_oggflac)
{
	start_decoder();
	play(fixture_song("flac_in_ogg.ogg"));
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.in_audio_format, (audio_format{22050, 16, 1, false}));
	EXPECT_TRUE(received_pcm() == host_pcm(contents("flac_in_ogg.raw"), 16));
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(vorbis_test, broken_files_end_the_song_without_harm)
{
	start_decoder();
	const std::vector<int16_t> ref = reference("s44.ref");

	// The pages that are there play.
	play(fixture_song("truncated.ogg"));
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	std::vector<int16_t> out = decoded();
	EXPECT_GT(out.size(), ref.size() / 2);
	EXPECT_LT(out.size(), ref.size() * 7 / 10);
	expect_close(out, ref);

	// Noise in the audio pages: whatever decodes, within the song's length.
	play(fixture_song("damaged.ogg"));
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_LE(decoded().size(), ref.size());
	EXPECT_EQ(warnings(), std::vector<std::string>{});

	// A broken identification header is no Vorbis stream; "oggflac" declines it too.
	play(fixture_song("bad_header.ogg"));
	EXPECT_EQ(state(), DECODE_STATE_ERROR);
	EXPECT_TRUE(received.empty());
	EXPECT_EQ(warnings(),
	          (std::vector<std::string>{"Error decoding Ogg Vorbis stream: not vorbis stream"}));
}

TEST_F(vorbis_test, stop_ends_decoding_quietly)
{
	start_decoder(8);
	for (const char *scheme : {"", "test"}) {
		start_and_fill(fixture_song("s44.ogg", scheme), 4);
		ASSERT_EQ(state(), DECODE_STATE_DECODE);
		dc_stop(player_notify);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		take_chunks();
	}
	EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(vorbis_test, tag_dup_reads_comments_and_a_rounded_duration)
{
	const struct {
		const char *name;
		int32_t time;  // -2: no tag
		const char *title;
	} cases[] = {
	        {"s44.ogg", 3, "Noise"},
	        {"m22.ogg", 3, nullptr}, // 2.6 s; an empty tag
	        {"chained.ogg", 3, "First"}, // 2.5 s
	        {"flac_in_ogg.ogg", -2, nullptr},
	        {"bad_header.ogg", -2, nullptr},
	        {"missing.ogg", -2, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const unique_tag t(vorbis_decoder_plugin.tag_dup(path(c.name).c_str()));
		if (c.time == -2) {
			EXPECT_EQ(t, nullptr);
			continue;
		}
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->time, c.time);
		if (c.title == nullptr)
			EXPECT_TRUE(tag_is_empty(t.get()));
		else
			EXPECT_EQ(tag_value(t.get(), TAG_ITEM_TITLE), c.title);
	}
}

} // namespace
} // namespace qlx::test
