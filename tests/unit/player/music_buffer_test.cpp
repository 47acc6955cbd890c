// music_buffer_test.cpp — the chunk pool: exhaustion, reuse order, poisoning, and
// allocation from several threads.
#include "player/music_buffer.h"

#include "music_test_env.h"
#include "player/music_chunk.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qlx {
namespace {

using test::CD;

using music_buffer_test = test::music_test;

// Compares raw bytes, so one helper can check members of different types for a fill pattern.
bool all_bytes_are(const void *p, size_t size, unsigned char value)
{
	const auto *bytes = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < size; ++i)
		if (bytes[i] != value)
			return false;
	return true;
}

TEST_F(music_buffer_test, a_pool_of_one_hands_out_one_chunk)
{
	music_buffer *buffer = music_buffer_new(1);
	EXPECT_EQ(music_buffer_size(buffer), 1u);

	music_chunk *chunk = music_buffer_allocate(buffer);
	ASSERT_NE(chunk, nullptr);
	// An exhausted pool answers with nullptr, and asking twice shows that a failed allocation
	// changes nothing: the one chunk can still be returned and handed out again below.
	EXPECT_EQ(music_buffer_allocate(buffer), nullptr);
	EXPECT_EQ(music_buffer_allocate(buffer), nullptr);

	music_buffer_return(buffer, chunk);
	EXPECT_EQ(music_buffer_allocate(buffer), chunk);
	music_buffer_return(buffer, chunk);
	music_buffer_free(buffer);
}

TEST_F(music_buffer_test, chunks_come_in_array_order_and_are_reused_last_returned_first)
{
	music_buffer *buffer = music_buffer_new(4);
	music_chunk *chunks[4];
	for (unsigned i = 0; i < 4; ++i) {
		chunks[i] = music_buffer_allocate(buffer);
		EXPECT_EQ(chunks[i], &buffer->chunks[i]);
	}
	EXPECT_EQ(buffer->num_allocated, 4u);

	// Returned chunks behave like a stack: after 1 and then 3 come back, 3 is handed out before 1.
	music_buffer_return(buffer, chunks[1]);
	music_buffer_return(buffer, chunks[3]);
	EXPECT_EQ(buffer->num_allocated, 2u);
	EXPECT_EQ(music_buffer_allocate(buffer), chunks[3]);
	EXPECT_EQ(music_buffer_allocate(buffer), chunks[1]);

	// All four chunks are held again here, and each must go back because music_buffer_free asserts
	// that none is still allocated.
	for (music_chunk *chunk : chunks)
		music_buffer_return(buffer, chunk);
	EXPECT_EQ(buffer->num_allocated, 0u);
	music_buffer_free(buffer);
}

TEST_F(music_buffer_test, allocated_chunks_are_empty)
{
	music_buffer *buffer = music_buffer_new(1);
	music_chunk *chunk = music_buffer_allocate(buffer);
	EXPECT_TRUE(music_chunk_is_empty(chunk));

	// Both PCM and a tag are left in the chunk, so the second allocation would show either one if
	// it survived the return.
	put_pcm(chunk, CD, 100);
	put_tag(chunk, "title"); // freed on return; LeakSanitizer would tell
	music_buffer_return(buffer, chunk);

	// In a pool of one this is the same chunk that was just filled.
	chunk = music_buffer_allocate(buffer);
	EXPECT_TRUE(music_chunk_is_empty(chunk));
	EXPECT_EQ(chunk->length, 0);
	EXPECT_EQ(chunk->tag, nullptr);
	music_buffer_return(buffer, chunk);
	music_buffer_free(buffer);
}

TEST_F(music_buffer_test, chunks_are_poisoned_at_creation_and_on_return)
{
#ifdef NDEBUG
	// The skip returns from the test, so nothing below it runs in a build without assertions.
	GTEST_SKIP() << "chunks are poisoned only where assertions are on";
#endif
	music_buffer *buffer = music_buffer_new(3);
	for (unsigned i = 0; i < 3; ++i) {
		const music_chunk &chunk = buffer->chunks[i];
		EXPECT_TRUE(all_bytes_are(chunk.data, sizeof(chunk.data), 2));
		EXPECT_TRUE(all_bytes_are(&chunk.time, sizeof(chunk.time), 2));
		EXPECT_TRUE(all_bytes_are(&chunk.audio_format, sizeof(chunk.audio_format), 2));
	}

	music_chunk *chunk = music_buffer_allocate(buffer);
	// The fill 0x7F differs from the poison byte 2, so PCM left over from this write would fail
	// the check of the data.
	put_pcm(chunk, CD, 4096, 0x7F);
	music_buffer_return(buffer, chunk);
	// The chunk may still be read after its return because it lives in the pool's own array, which
	// lasts until music_buffer_free.
	EXPECT_TRUE(all_bytes_are(chunk->data, sizeof(chunk->data), 2));
	EXPECT_TRUE(all_bytes_are(&chunk->length, sizeof(chunk->length), 2));
	EXPECT_TRUE(all_bytes_are(&chunk->bit_rate, sizeof(chunk->bit_rate), 2));
	music_buffer_free(buffer);
}

// Threads that allocate, mark, check and return chunks never share one.
TEST_F(music_buffer_test, concurrent_users_never_get_the_same_chunk)
{
	// Four threads hold at most three chunks each, 12 of the 16, so they compete for the pool
	// without having to exhaust it.
	music_buffer *buffer = music_buffer_new(16);
	std::vector<std::thread> threads;
	// Each thread counts in its own element and the totals are read after the joins, so the
	// counters need no lock.
	std::vector<unsigned> clashes(4, 0);
	for (unsigned t = 0; t < 4; ++t)
		threads.emplace_back([buffer, t, &clashes] {
			for (unsigned round = 0; round < 2000; ++round) {
				music_chunk *held[3];
				unsigned n = 0;
				while (n < 3 &&
				       (held[n] = music_buffer_allocate(buffer)) != nullptr)
					held[n++]->data[0] = char('a' + t);
				// The marks are checked once the whole batch is held, which gives another thread
				// time to overwrite a chunk handed out twice. The check must precede the return,
				// after which the chunk may belong to another thread.
				for (unsigned i = 0; i < n; ++i) {
					if (held[i]->data[0] != char('a' + t))
						++clashes[t];
					music_buffer_return(buffer, held[i]);
				}
			}
		});
	for (auto &thread : threads)
		thread.join();

	for (unsigned t = 0; t < 4; ++t)
		EXPECT_EQ(clashes[t], 0u);
	EXPECT_EQ(buffer->num_allocated, 0u);
	// The counter alone could be right while free chunks were lost, so count_free takes all 16 out
	// and puts them back.
	EXPECT_EQ(count_free(buffer), 16u);
	music_buffer_free(buffer);
}

TEST_F(music_buffer_test, misuse_is_asserted)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#else
	// A death test runs its statement in a child process, so the pool and chunk used below stay
	// intact in this one.
	EXPECT_DEATH(music_buffer_new(0), "num_chunks > 0");

	music_buffer *buffer = music_buffer_new(2);
	music_chunk *chunk = music_buffer_allocate(buffer);
	EXPECT_DEATH(music_buffer_free(buffer), "buffer->num_allocated == 0");
	EXPECT_DEATH(music_buffer_return(buffer, nullptr), "chunk != nullptr");

	// A chunk on the stack lies outside the pool's array, which is what the range assertion
	// detects.
	music_chunk stranger;
	EXPECT_DEATH(music_buffer_return(buffer, &stranger), "chunk < buffer->chunks");

	music_buffer_return(buffer, chunk);
	music_buffer_free(buffer);
#endif
}

} // namespace
} // namespace qlx
