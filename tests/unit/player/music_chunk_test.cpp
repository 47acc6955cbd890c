// music_chunk_test.cpp — filling chunks in whole frames, and what the first write records.
#include "player/music_chunk.h"

#include "music_test_env.h"
#include "player/music_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlx {
namespace {

using test::CD;
using test::MONO;
using test::THREE;

// Gives each test one initialised chunk that belongs to no pool, so the fixture itself has to
// initialise and free it.
class music_chunk_test : public test::music_test {
protected:
	void SetUp() override
	{
		music_test::SetUp();
		music_chunk_init(&chunk);
	}

	void TearDown() override
	{
		// Freed before the base class tears down, since the chunk may still hold a tag from the
		// tag pool.
		music_chunk_free(&chunk);
		music_test::TearDown();
	}

	music_chunk chunk;
};

TEST_F(music_chunk_test, write_offers_whole_frames_only)
{
	struct case_ {
		audio_format format;
		size_t filled;
		size_t offered; // 0: the chunk is full
	};
	// Room is rounded down to whole frames. THREE takes 3 * 2 = 6 bytes a frame, so an empty chunk
	// offers 682 * 6 = 4092 of its 4096 bytes. With 4086 filled, 10 bytes remain and 6 are
	// offered.
	const case_ cases[] = {
	        {CD, 0, 4096},
	        {CD, 4092, 4},
	        {CD, 4096, 0},
	        {MONO, 4094, 2},
	        {THREE, 0, 4092},
	        {THREE, 4086, 6},
	        {THREE, 4092, 0},
	        {{44100, 24, 2, false}, 4088, 8}, // 24-bit samples take 4 bytes
	        {{44100, 8, 1, false}, 4095, 1},
	        {{96000, 32, 8, false}, 4064, 32},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << unsigned(c.format.bits) << " bits " << unsigned(c.format.channels)
		             << " channels, " << c.filled << " filled");
		music_chunk_init(&chunk);
		if (c.filled > 0)
			put_pcm(&chunk, c.format, c.filled);

		// A value larger than a chunk, so the comparison below passes only if the call has set it.
		size_t room = 12345;
		void *dest = music_chunk_write(&chunk, c.format, 0, 0, &room);
		if (c.offered == 0) {
			EXPECT_EQ(dest, nullptr);
		} else {
			EXPECT_EQ(dest, chunk.data + c.filled);
			EXPECT_EQ(room, c.offered);
		}
	}
}

TEST_F(music_chunk_test, the_first_write_records_time_and_bit_rate)
{
	size_t room;
	ASSERT_NE(music_chunk_write(&chunk, CD, 12.25f, 320, &room), nullptr);
	EXPECT_EQ(chunk.time, 12.25f);
	EXPECT_EQ(chunk.bit_rate, 320);

	// Nothing committed yet: the next write still counts as the first.
	ASSERT_NE(music_chunk_write(&chunk, CD, 13.0f, 256, &room), nullptr);
	EXPECT_EQ(chunk.time, 13.0f);
	EXPECT_EQ(chunk.bit_rate, 256);

	// Expand is what commits bytes. From here on the chunk has PCM, so the time and bit rate of
	// later writes are ignored.
	music_chunk_expand(&chunk, CD, 400);
	ASSERT_NE(music_chunk_write(&chunk, CD, 14.0f, 128, &room), nullptr);
	EXPECT_EQ(chunk.time, 13.0f);
	EXPECT_EQ(chunk.bit_rate, 256);
	EXPECT_EQ(room, 4096u - 400u);
}

TEST_F(music_chunk_test, expand_reports_full_when_no_frame_fits)
{
	struct case_ {
		audio_format format;
		size_t length;
		bool full;
	};
	// A chunk is full when one more frame would pass 4096 bytes: 4092 + 6 is 4098 for THREE, while
	// 4092 + 4 just fits for CD.
	const case_ cases[] = {
	        {THREE, 4092, true}, // 682 frames; 4 bytes stay unused
	        {THREE, 4086, false}, {CD, 4092, false},  {CD, 4096, true},
	        {MONO, 4094, false},  {MONO, 4096, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << unsigned(c.format.channels) << " channels, " << c.length);
		music_chunk_init(&chunk);
		size_t room;
		// The write has to come first, because expand checks its format against the one the chunk
		// holds.
		ASSERT_NE(music_chunk_write(&chunk, c.format, 0, 0, &room), nullptr);
		EXPECT_EQ(music_chunk_expand(&chunk, c.format, c.length), c.full);
		EXPECT_EQ(chunk.length, c.length);
	}
}

TEST_F(music_chunk_test, check_format_only_constrains_a_chunk_with_pcm)
{
	// Equal to CD except for the last flag, so a comparison of rate, bits and channels alone would
	// miss the difference.
	const audio_format swapped = {44100, 16, 2, true};
	EXPECT_TRUE(music_chunk_check_format(&chunk, CD));
	EXPECT_TRUE(music_chunk_check_format(&chunk, THREE));

	put_tag(&chunk, "tag only");
	EXPECT_TRUE(music_chunk_check_format(&chunk, THREE));

	put_pcm(&chunk, CD, 8);
	EXPECT_TRUE(music_chunk_check_format(&chunk, CD));
	EXPECT_FALSE(music_chunk_check_format(&chunk, swapped));
	EXPECT_FALSE(music_chunk_check_format(&chunk, {48000, 16, 2, false}));
	EXPECT_FALSE(music_chunk_check_format(&chunk, MONO));
}

// The decoder's loop: write, copy at most what is offered, expand, push when full. Every
// chunk holds whole frames and the pipe carries the source bytes unchanged.
TEST_F(music_chunk_test, filling_a_pipe_keeps_frames_whole_and_bytes_in_order)
{
	// 18288 bytes are 3048 frames of THREE: four chunks of 4092 bytes and a fifth with 1920, well
	// within the pool of 8.
	std::vector<char> source(3 * 4096 + 1000 * 6);
	// The product alone repeats every 256 bytes. Adding i / 4096 shifts the pattern in each
	// 4096-byte stretch, so misplaced data is easier to notice.
	for (size_t i = 0; i < source.size(); ++i)
		source[i] = char(i * 7 + i / 4096);

	music_buffer *buffer = music_buffer_new(8);
	music_pipe *pipe = music_pipe_new();
	music_chunk *current = nullptr;

	// The decoder hands over blocks of 50 frames.
	const size_t block = 50 * 6;
	for (size_t offset = 0; offset < source.size();) {
		const size_t wanted = std::min(block, source.size() - offset);
		size_t done = 0;
		while (done < wanted) {
			if (current == nullptr)
				current = music_buffer_allocate(buffer);
			ASSERT_NE(current, nullptr);
			size_t room;
			// The divisor is the byte rate of THREE, 48000 * 6, which makes the time the block's
			// start in seconds.
			void *dest =
			        music_chunk_write(current, THREE, float(offset) / 288000, 0, &room);
			ASSERT_NE(dest, nullptr);
			// A block may straddle two chunks: after 13 blocks of 300 bytes a chunk has 192 left,
			// so the 14th puts 192 there and 108 in the next.
			const size_t n = std::min(room, wanted - done);
			memcpy(dest, source.data() + offset + done, n);
			done += n;
			// A full chunk now belongs to the pipe. Clearing the pointer makes the next pass
			// allocate, so a write never meets a full chunk.
			if (music_chunk_expand(current, THREE, n)) {
				music_pipe_push(pipe, current);
				current = nullptr;
			}
		}
		offset += wanted;
	}
	// The last chunk is partly filled and was never reported full, so without this push its bytes
	// would be missing from the result.
	if (current != nullptr)
		music_pipe_push(pipe, current);

	std::string received;
	music_chunk *chunk_out;
	while ((chunk_out = music_pipe_shift(pipe)) != nullptr) {
		EXPECT_EQ(chunk_out->length % 6, 0u);
		received.append(chunk_out->data, chunk_out->length);
		// Returned after the copy, since the pool may poison or reuse the data at once.
		music_buffer_return(buffer, chunk_out);
	}
	EXPECT_EQ(received, std::string(source.begin(), source.end()));

	music_pipe_free(pipe);
	music_buffer_free(buffer);
}

TEST_F(music_chunk_test, free_releases_the_tag)
{
	// LeakSanitizer reports the tag if this does not free it.
	put_tag(&chunk, "stream title");
	music_chunk_free(&chunk);
	// Initialised again so that the free in TearDown meets an empty chunk.
	music_chunk_init(&chunk);
	EXPECT_TRUE(music_chunk_is_empty(&chunk));
}

TEST_F(music_chunk_test, misuse_is_asserted)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#else
	size_t room;
	EXPECT_DEATH(music_chunk_write(&chunk, {0, 16, 2, false}, 0, 0, &room),
	             "audio_format_valid");
	EXPECT_DEATH(music_chunk_check_format(&chunk, {44100, 12, 2, false}), "audio_format_valid");

	// Leaves 96 bytes: expanding by 100 breaks the size limit, while the 4 bytes of MONO would fit
	// and fail on format alone.
	put_pcm(&chunk, CD, 4000);
	EXPECT_DEATH(music_chunk_write(&chunk, MONO, 0, 0, &room), "music_chunk_check_format");
	EXPECT_DEATH(music_chunk_expand(&chunk, CD, 100), "CHUNK_SIZE");
	EXPECT_DEATH(music_chunk_expand(&chunk, MONO, 4), "format");
	EXPECT_DEATH(music_chunk_expand(nullptr, CD, 4), "chunk != nullptr");
#endif
}

} // namespace
} // namespace qlx
