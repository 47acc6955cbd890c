/*
 * Checks how many chunks a cross-fade spans and how one chunk of the old song is mixed with one of
 * the new. The first test is a table of plain calls. The others build chunks a and b in a shared
 * fixture, run cross_fade_apply, which changes a in place, and read a back. The old song's share
 * follows from current/num and reaches zero at current 0. Tests that put a tag on a chunk free
 * both chunks themselves.
 */
#include "player/crossfade.h"

#include "db/tag.h"
#include "player/music_chunk.h"
#include "unit/player/music_test_env.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qlx::test {
namespace {

TEST(crossfade, calc_counts_chunks_of_the_fade)
{
	const audio_format cd = {44100, 16, 2, false};
	const audio_format hi = {48000, 24, 2, false}; // 8-byte frames: 93 chunks/s
	const audio_format low = {8000, 8, 1, false};  // 1 chunk/s
	const audio_format swapped = {44100, 16, 2, true};
	const audio_format wide = {44100, 32, 2, false};

	struct case_ {
		const char *what;
		float duration, total_time;
		audio_format format, old_format;
		unsigned max_chunks;
		unsigned expected;
	};
	// A chunk holds 4096 bytes. CD: 176400 / 4096 is cut to 43 chunks a second, and 43 * 5 = 215.
	// hi: 384000 / 4096 is cut to 93, and 93 * 2.5 = 232.5 rounds up to 233. low: 8000 / 4096 is
	// cut to 1, which gives 3, where the uncut 1.95 would give 6.
	const case_ cases[] = {
	        {"5 s at CD rate, default buffer", 5, 180, cd, cd, 512 - 51, 215},
	        {"capped at the buffer minus the threshold", 5, 180, cd, cd, 100, 100},
	        {"rounded to the nearest chunk", 2.5f, 180, hi, hi, 1000, 233},
	        {"truncated chunks per second", 3, 180, low, low, 1000, 3},
	        {"disabled", 0, 180, cd, cd, 461, 0},
	        {"negative", -1, 180, cd, cd, 461, 0},
	        {"next song as long as the fade", 5, 5, cd, cd, 461, 0},
	        {"next song shorter than the fade", 5, 4, cd, cd, 461, 0},
	        {"next song of unknown length", 5, 0, cd, cd, 461, 0},
	        {"format changes", 5, 180, hi, cd, 461, 0},
	        // pcm_mix cannot mix these: 32 bits would end the process, the other
	        // byte order would turn into noise.
	        {"32-bit samples", 5, 180, wide, wide, 461, 0},
	        {"reversed byte order", 5, 180, swapped, swapped, 461, 0},
	};

	for (const case_ &c : cases)
		EXPECT_EQ(cross_fade_calc(c.duration, c.total_time, c.format, c.old_format,
		                          c.max_chunks),
		          c.expected)
		        << c.what;
}

class crossfade_apply : public music_test {
protected:
	// A chunk of 16-bit mono samples of one value, or of a ramp when step != 0.
	static void fill(music_chunk *chunk, unsigned samples, int16_t value, int16_t step = 0)
	{
		music_chunk_init(chunk);
		size_t room = 0;
		auto *dest = static_cast<int16_t *>(music_chunk_write(chunk, MONO, 0, 0, &room));
		// A failed ASSERT returns from fill only; the calling test still runs on.
		ASSERT_NE(dest, nullptr);
		ASSERT_LE(samples * 2, room);
		for (unsigned i = 0; i < samples; ++i)
			dest[i] = int16_t(value + step * int(i));
		music_chunk_expand(chunk, MONO, samples * 2);
	}

	static int16_t sample(const music_chunk *chunk, unsigned i)
	{
		int16_t s;
		memcpy(&s, chunk->data + 2 * i, 2);
		return s;
	}

	music_chunk a{}, b{};
};

TEST_F(crossfade_apply, old_share_falls_with_the_remaining_chunks)
{
	struct case_ {
		unsigned current, num;
	};
	// From the fade's first chunk (all old song) down to its end (all new song).
	const case_ cases[] = {{8, 8}, {6, 8}, {4, 8}, {2, 8}, {1, 8}, {0, 8}};

	for (const case_ &c : cases) {
		fill(&a, 256, 10000);
		fill(&b, 256, -6000);
		cross_fade_apply(&a, &b, MONO, c.current, c.num);

		const double p = double(c.current) / c.num;
		// At 6/8 the old song weighs 0.854, so 10000 * 0.854 - 6000 * 0.146 is about 7657; at 4/8
		// both weigh half, which gives 2000.
		const double w = std::pow(std::sin(p * M_PI / 2), 2);
		const double expected = 10000 * w - 6000 * (1 - w);
		ASSERT_EQ(a.length, 512u);
		for (unsigned i = 0; i < 256; ++i)
			// The mixer's weight is quantised to 1/1024.
			ASSERT_NEAR(sample(&a, i), expected, 2 + 16000 / 2048.0)
			        << c.current << "/" << c.num << " sample " << i;
	}
}

TEST_F(crossfade_apply, new_song_longer_fills_in_its_tail)
{
	fill(&a, 100, 1000);
	// The ramp makes each sample of b unique, so a tail copied from the wrong offset shows up; a
	// constant would hide it.
	fill(&b, 300, 2000, 1);
	cross_fade_apply(&a, &b, MONO, 0, 4);

	ASSERT_EQ(a.length, 600u);
	for (unsigned i = 0; i < 100; ++i)
		EXPECT_NEAR(sample(&a, i), 2000 + i, 1.0) << i; // mixed, all new
	for (unsigned i = 100; i < 300; ++i)
		EXPECT_EQ(sample(&a, i), 2000 + i) << i; // copied
}

TEST_F(crossfade_apply, old_song_longer_keeps_its_tail)
{
	fill(&a, 300, 1000, 1);
	fill(&b, 100, -2000);
	// Current 0 gives the old song no weight, yet its samples past the end of b must stay at full
	// level, not fade to silence.
	cross_fade_apply(&a, &b, MONO, 0, 4);

	ASSERT_EQ(a.length, 600u);
	for (unsigned i = 0; i < 100; ++i)
		EXPECT_NEAR(sample(&a, i), -2000, 1.0) << i;
	for (unsigned i = 100; i < 300; ++i)
		EXPECT_EQ(sample(&a, i), 1000 + i) << i;
}

TEST_F(crossfade_apply, tag_only_old_chunk_takes_the_new_format_and_data)
{
	const audio_format stereo = {44100, 16, 2, false};
	music_chunk_init(&a);
	put_tag(&a, "old");
	music_chunk_init(&b);
	put_pcm(&b, stereo, 400, 0x21);
	put_tag(&b, "new");

	// Half way through the fade, mixing would alter the bytes; a has no PCM, so b's must arrive
	// unchanged.
	cross_fade_apply(&a, &b, stereo, 2, 4);

	EXPECT_EQ(a.length, 400u);
	EXPECT_EQ(a.audio_format, stereo);
	EXPECT_EQ(std::vector<char>(a.data, a.data + 400), std::vector<char>(400, 0x21));
	// A tag of its own is kept.
	EXPECT_STREQ(tag_get_value(a.tag, TAG_ITEM_TITLE), "old");
	music_chunk_free(&a);
	music_chunk_free(&b);
}

TEST_F(crossfade_apply, old_chunk_without_tag_takes_a_copy_of_the_new_one)
{
	fill(&a, 10, 0);
	fill(&b, 10, 0);
	put_tag(&b, "next title");

	cross_fade_apply(&a, &b, MONO, 1, 2);

	ASSERT_NE(a.tag, nullptr);
	// Each chunk needs a tag of its own, because both are freed below.
	EXPECT_NE(a.tag, b.tag);
	EXPECT_STREQ(tag_get_value(a.tag, TAG_ITEM_TITLE), "next title");
	music_chunk_free(&a);
	music_chunk_free(&b);
}

} // namespace
} // namespace qlx::test
