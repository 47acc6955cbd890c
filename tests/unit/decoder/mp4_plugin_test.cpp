// mp4_plugin_test.cpp — the "mp4" plug-in on M4A files made by ffmpeg and tagged by
// ffmpeg and mutagen: the decode against ffmpeg's own with the sample count the trimming
// rules give, composition offsets, tags and durations, seeks through the table of
// sample start times, and broken files.
#include "unit/decoder/aac_test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qlx::test {
namespace {

std::vector<unsigned> packet_durations(const std::string &name)
{
	std::vector<unsigned> durations;
	for (const aac_packet &p : packets_of(name))
		durations.push_back(unsigned(p.duration));
	return durations;
}

// The samples of front.m4a that lie whole within its first `size` bytes.
size_t front_samples_within(size_t size)
{
	size_t n = 0;
	for (const aac_packet &p : packets_of("front.m4a")) {
		if (p.pos + p.size > size)
			break;
		++n;
	}
	return n;
}

// What the trimming rules send per channel: nothing of the first sample, then each
// sample's duration (the last one shorter than its frame).
size_t sent_frames(const std::vector<unsigned> &durations)
{
	size_t frames = 0;
	for (size_t i = 1; i < durations.size(); ++i)
		frames += durations[i];
	return frames;
}

TEST_F(aac_test, m4a_decodes_as_ffmpeg_does_with_the_count_the_trimming_gives)
{
	const struct {
		const char *name;
		unsigned rate;
		unsigned source_channels;
		float total_time;
	} cases[] = {
	        {"s44.m4a", 44100, 2, 2.0f},
	        {"front.m4a", 44100, 2, 2.0f},
	        {"m48.m4a", 48000, 1, 1.5f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::vector<int16_t> out = decode_file(c.name);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_FALSE(failed());
		// libfaad makes stereo of mono.
		EXPECT_EQ(dc.in_audio_format, (audio_format{c.rate, 16, 2, false}));
		EXPECT_TRUE(dc.seekable);
		EXPECT_FLOAT_EQ(dc.total_time, c.total_time);

		const size_t frames = sent_frames(packet_durations(c.name));
		// ffmpeg's encoder trims its last frame to the source: the source's length.
		EXPECT_EQ(frames, size_t(c.total_time * c.rate));
		ASSERT_EQ(out.size(), frames * 2);

		// ffmpeg drops the priming frame as the edit says, and keeps the last frame whole.
		const std::vector<int16_t> ref = ffmpeg_decode(c.name);
		if (c.source_channels == 2) {
			expect_close(out, ref, 2);
		} else {
			EXPECT_EQ(channel_of(out, 0), channel_of(out, 1));
			expect_close(channel_of(out, 0), ref, 1);
		}
		next_song();
	}
}

TEST_F(aac_test, m4a_over_a_stream_that_cannot_seek_plays_whole_but_cannot_seek)
{
	const std::vector<int16_t> whole = decode_file("front.m4a");
	next_song();

	EXPECT_EQ(decode_remote("front.m4a", "audio/mp4"), whole);
	EXPECT_FALSE(dc.seekable);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_FALSE(failed());
}

TEST_F(aac_test, composition_offsets_cut_the_start_of_their_samples)
{
	const std::vector<int16_t> plain = decode_file("s44.m4a");
	next_song();

	// Sample 0 has an offset of 1024 and sends nothing anyway; sample 1 has 512: its
	// first 512 decoded samples per channel are cut, and it lasts 512 less.
	const std::vector<int16_t> out = decode_file("ctts.m4a");
	ASSERT_EQ(out.size() + 512 * 2, plain.size());
	EXPECT_EQ(out, std::vector<int16_t>(plain.begin() + 512 * 2, plain.end()));
}

using items = std::vector<std::pair<tag_type, std::string>>;

items items_of(const tag *t)
{
	items list;
	for (uint32_t i = 0; i < t->num_items; ++i)
		list.emplace_back(tag_type(t->items[i]->type), t->items[i]->value);
	return list;
}

TEST_F(aac_test, tag_dup_maps_the_items_of_ffmpeg_and_mutagen_and_the_duration)
{
	const struct {
		const char *name;
		int seconds;
		items expected; // in file order; comments, album artists and the rest are left out
	} cases[] = {
	        {"ffmpeg_tags.m4a",
	         2,
	         {{TAG_ITEM_TITLE, "Title F"},
	          {TAG_ITEM_ARTIST, "Artist F"},
	          {TAG_ITEM_COMPOSER, "Composer F"},
	          {TAG_ITEM_ALBUM, "Album F"},
	          {TAG_ITEM_DATE, "2001"},
	          {TAG_ITEM_GENRE, "Genre F"},
	          {TAG_ITEM_TRACK, "3"},
	          {TAG_ITEM_DISC, "1"}}},
	        {"mutagen_tags.m4a",
	         2, // 1.5 s, rounded
	         {{TAG_ITEM_TITLE, "Title M"},
	          {TAG_ITEM_ARTIST, "Artist M1"},
	          {TAG_ITEM_ARTIST, "Artist M2"},
	          {TAG_ITEM_COMPOSER, "Composer M"},
	          {TAG_ITEM_ALBUM, "Album M"},
	          {TAG_ITEM_GENRE, "Genre M"},
	          {TAG_ITEM_TRACK, "5"},
	          {TAG_ITEM_DISC, "2"},
	          {TAG_ITEM_DATE, "1999-12-31"}}},
	        // The first audio track, whatever its codec.
	        {"alac.m4a", 2, {}},
	        {"s44.m4a", 2, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tag *t = mp4_decoder_plugin.tag_dup(aac_path(c.name).c_str());
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->time, c.seconds);
		EXPECT_EQ(items_of(t), c.expected);
		tag_free(t);
	}

	for (const char *name : {"garbage.m4a", "moov_cut.m4a"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(mp4_decoder_plugin.tag_dup(aac_path(name).c_str()), nullptr);
	}
	const std::string missing = aac_path("missing.m4a");
	EXPECT_EQ(mp4_decoder_plugin.tag_dup(missing.c_str()), nullptr);
	EXPECT_TRUE(logs.has("Failed to open file: " + missing));
	EXPECT_EQ(file_opens, file_closes);
}

// The end of sample k (from 1) of s44.m4a, as the plug-in adds it up.
float s44_end_of(size_t k)
{
	float time = 0;
	for (size_t i = 1; i <= k; ++i)
		time += 1024.0f / 44100.0f;
	return time;
}

// After a seek the first sample decoded lacks the overlap of the one before it; from
// the next on, the output is sample for sample that of a decode without the seek.
void expect_resumed_at(const std::vector<int16_t> &out, const std::vector<int16_t> &whole, size_t k)
{
	ASSERT_GT(out.size(), 2048u);
	ASSERT_LT(k * 2048, whole.size());
	EXPECT_EQ(std::vector<int16_t>(out.begin() + 2048, out.end()),
	          std::vector<int16_t>(whole.begin() + ptrdiff_t(k * 2048), whole.end()));
}

TEST_F(aac_test, m4a_seeks_back_through_the_table_and_forward_by_skipping)
{
	const std::vector<int16_t> whole = decode_file("s44.m4a");
	next_song();

	const struct {
		const char *name;
		unsigned chunks; // the pool: how far the decoder runs ahead before the seek
		double target;
		size_t resumed; // the sample sent first
	} cases[] = {
	        // Back to the sample before the first one starting at or after 0.3 s:
	        // sample 14 starts at 13 × 1024 / 44100 = 0.302 s.
	        {"backward", 40, 0.3, 13},
	        {"back to the start", 40, 0.0, 1},
	        // Exactly onto the start of sample 14: that sample ends after it.
	        {"onto a start time", 40, double(s44_end_of(13)), 14},
	        // On to the first sample that ends after 1.2 s: 52 × 1024 / 44100 = 1.207 s.
	        {"forward", 4, 1.2, 52},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		play_file("s44.m4a", c.chunks);
		wait_for_pipe(c.chunks - 1);
		ASSERT_TRUE(dc_seek(player_notify, c.target));
		drain();

		EXPECT_EQ(state(), DECODE_STATE_STOP);
		ASSERT_FALSE(received.empty());
		EXPECT_FLOAT_EQ(received.front().time, s44_end_of(c.resumed));
		expect_resumed_at(received_samples(), whole, c.resumed);
		next_song();
	}
}

TEST_F(aac_test, m4a_seek_beyond_the_end_finishes_and_the_song_ends)
{
	play_file("s44.m4a", 4);
	wait_for_pipe(3);
	ASSERT_TRUE(dc_seek(player_notify, 5.0));
	drain();
	EXPECT_TRUE(received.empty());
	EXPECT_EQ(state(), DECODE_STATE_STOP);
}

TEST_F(aac_test, broken_m4a_files_end_the_song_with_a_warning_or_at_the_broken_sample)
{
	const std::vector<int16_t> whole = decode_file("front.m4a");
	next_song();

	const struct {
		const char *name;
		const char *warning; // "" for none
		bool initialized;    // the format was announced
		size_t sent;         // samples sent per channel, of `whole`'s beginning
	} cases[] = {
	        {"garbage.m4a", "Input does not appear to be a mp4 stream.\n", false, 0},
	        {"moov_cut.m4a", "Input does not appear to be a mp4 stream.\n", false, 0},
	        {"alac.m4a", "No AAC track found", false, 0},
	        // Every whole sample but the first.
	        {"truncated.m4a", "", true,
	         (front_samples_within(aac_bytes("truncated.m4a").size()) - 1) * 1024},
	        // Sample 30 claims to reach beyond the file.
	        {"bad_size.m4a", "", true, 29 * 1024},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::vector<int16_t> out = decode_file(c.name);
		EXPECT_EQ(failed(), !c.initialized);
		if (*c.warning != '\0') {
			EXPECT_TRUE(logs.has(c.warning));
		}
		ASSERT_EQ(out.size(), c.sent * 2);
		EXPECT_EQ(out, std::vector<int16_t>(whole.begin(),
		                                    whole.begin() + ptrdiff_t(out.size())));
		next_song();
	}

	// Bytes of the media data overwritten: libfaad stops at the first frame it cannot
	// take, after the frames before it.
	const std::vector<int16_t> out = decode_file("corrupt.m4a");
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_TRUE(logs.has_text("faad2 error: "));
	ASSERT_LT(out.size(), whole.size());
	ASSERT_GE(out.size(), 2 * 20 * 1024u);
	EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 2 * 20 * 1024),
	          std::vector<int16_t>(whole.begin(), whole.begin() + 2 * 20 * 1024));
}

} // namespace
} // namespace qlx::test
