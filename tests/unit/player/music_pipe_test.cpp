// music_pipe_test.cpp — the chunk FIFO: order, its format, its invariants, clearing into
// the pool, and one producer with one consumer thread.
#include "player/music_pipe.h"

#include "core/notify.h"
#include "music_test_env.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace qlx {
namespace {

using test::CD;
using test::MONO;
using test::THREE;

class music_pipe_test : public test::music_test {
protected:
	void SetUp() override
	{
		music_test::SetUp();
		buffer = music_buffer_new(8);
		pipe = music_pipe_new();
	}

	void TearDown() override
	{
		music_pipe_clear(pipe, buffer);
		music_pipe_free(pipe);
		music_buffer_free(buffer);
		music_test::TearDown();
	}

	music_chunk *pcm_chunk(const audio_format &format, size_t length = 64)
	{
		music_chunk *chunk = music_buffer_allocate(buffer);
		EXPECT_NE(chunk, nullptr);
		put_pcm(chunk, format, length);
		return chunk;
	}

	music_chunk *tag_chunk(const char *title)
	{
		music_chunk *chunk = music_buffer_allocate(buffer);
		EXPECT_NE(chunk, nullptr);
		put_tag(chunk, title);
		return chunk;
	}

	music_buffer *buffer = nullptr;
	music_pipe *pipe = nullptr;
};

TEST_F(music_pipe_test, chunks_leave_in_the_order_they_came)
{
	EXPECT_EQ(music_pipe_shift(pipe), nullptr);
	EXPECT_EQ(music_pipe_peek(pipe), nullptr);
	EXPECT_EQ(pipe->tail_r, &pipe->head);

	music_chunk *a = pcm_chunk(CD);
	music_chunk *b = tag_chunk("b");
	music_chunk *c = pcm_chunk(CD);
	music_pipe_push(pipe, a);
	music_pipe_push(pipe, b);
	music_pipe_push(pipe, c);

	EXPECT_EQ(music_pipe_size(pipe), 3u);
	EXPECT_EQ(music_pipe_peek(pipe), a);
	EXPECT_EQ(pipe->tail_r, &c->next);
	EXPECT_TRUE(music_pipe_contains(pipe, b));

	EXPECT_EQ(music_pipe_shift(pipe), a);
	EXPECT_FALSE(music_pipe_contains(pipe, a));
	EXPECT_EQ(music_pipe_peek(pipe), b);
	EXPECT_EQ(music_pipe_shift(pipe), b);
	EXPECT_EQ(music_pipe_shift(pipe), c);
	EXPECT_EQ(music_pipe_size(pipe), 0u);
	EXPECT_EQ(pipe->tail_r, &pipe->head);
	EXPECT_EQ(music_pipe_shift(pipe), nullptr);

	for (music_chunk *chunk : {a, b, c})
		music_buffer_return(buffer, chunk);
}

TEST_F(music_pipe_test, a_shifted_chunk_has_a_poisoned_link)
{
	music_chunk *a = pcm_chunk(CD);
	music_chunk *b = pcm_chunk(CD);
	music_pipe_push(pipe, a);
	music_pipe_push(pipe, b);

	for (music_chunk *expected : {a, b}) {
		music_chunk *chunk = music_pipe_shift(pipe);
		ASSERT_EQ(chunk, expected);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk->next), uintptr_t(0x01010101));
		music_buffer_return(buffer, chunk);
	}
}

TEST_F(music_pipe_test, format_is_taken_from_the_first_pcm_chunk)
{
	EXPECT_FALSE(audio_format_defined(pipe->audio_format));

	// A tag alone defines nothing: the next PCM chunk may have any format.
	music_pipe_push(pipe, tag_chunk("title"));
	EXPECT_FALSE(audio_format_defined(pipe->audio_format));
	EXPECT_TRUE(music_pipe_check_format(pipe, THREE));

	music_pipe_push(pipe, pcm_chunk(CD));
	EXPECT_EQ(pipe->audio_format, CD);
	EXPECT_TRUE(music_pipe_check_format(pipe, CD));
	EXPECT_FALSE(music_pipe_check_format(pipe, MONO));
	EXPECT_FALSE(music_pipe_check_format(pipe, {44100, 16, 2, true}));

	// Tags may follow PCM of any format.
	music_pipe_push(pipe, tag_chunk("next title"));
	EXPECT_EQ(pipe->audio_format, CD);

	// Emptying the pipe forgets the format.
	music_pipe_clear(pipe, buffer);
	EXPECT_FALSE(audio_format_defined(pipe->audio_format));
	music_pipe_push(pipe, pcm_chunk(THREE, 60));
	EXPECT_EQ(pipe->audio_format, THREE);
}

TEST_F(music_pipe_test, shifting_the_last_chunk_clears_the_format)
{
	music_pipe_push(pipe, pcm_chunk(CD));
	music_pipe_push(pipe, pcm_chunk(CD));

	music_chunk *chunk = music_pipe_shift(pipe);
	EXPECT_EQ(pipe->audio_format, CD);
	music_buffer_return(buffer, chunk);

	chunk = music_pipe_shift(pipe);
	EXPECT_FALSE(audio_format_defined(pipe->audio_format));
	music_buffer_return(buffer, chunk);

	music_pipe_push(pipe, pcm_chunk(MONO));
	EXPECT_EQ(pipe->audio_format, MONO);
}

TEST_F(music_pipe_test, clear_returns_every_chunk_to_the_pool)
{
	music_pipe_clear(pipe, buffer);
	EXPECT_EQ(count_free(buffer), 8u);

	music_chunk *chunks[5];
	for (auto &chunk : chunks) {
		chunk = pcm_chunk(CD);
		music_pipe_push(pipe, chunk);
	}
	music_chunk *tagged = tag_chunk("tag"); // its tag is freed on return
	music_pipe_push(pipe, tagged);
	EXPECT_EQ(count_free(buffer), 2u);

	music_pipe_clear(pipe, buffer);
	EXPECT_EQ(music_pipe_size(pipe), 0u);
	EXPECT_EQ(pipe->head, nullptr);
	EXPECT_EQ(pipe->tail_r, &pipe->head);
	EXPECT_EQ(count_free(buffer), 8u);
	EXPECT_EQ(buffer->num_allocated, 0u);

	// Returned in FIFO order, so the pool hands the pipe's last chunk out first.
	music_chunk *first = music_buffer_allocate(buffer);
	music_chunk *second = music_buffer_allocate(buffer);
	EXPECT_EQ(first, tagged);
	EXPECT_EQ(second, chunks[4]);
	music_buffer_return(buffer, second);
	music_buffer_return(buffer, first);
}

// Only the push that reaches the consumer's mark asks for a wake-up, once.
TEST_F(music_pipe_test, a_push_reports_reaching_the_wake_mark_once)
{
	EXPECT_FALSE(music_pipe_push(pipe, pcm_chunk(CD))); // no mark set

	EXPECT_FALSE(music_pipe_wake_at(pipe, 3));
	EXPECT_FALSE(music_pipe_push(pipe, pcm_chunk(CD)));
	EXPECT_TRUE(music_pipe_push(pipe, tag_chunk("third")));
	EXPECT_FALSE(music_pipe_push(pipe, pcm_chunk(CD))); // cleared by the report

	// Already held: no mark is left behind to fire later.
	EXPECT_TRUE(music_pipe_wake_at(pipe, 4));
	music_buffer_return(buffer, music_pipe_shift(pipe));
	EXPECT_FALSE(music_pipe_push(pipe, pcm_chunk(CD)));

	// A newer mark replaces the older one.
	EXPECT_FALSE(music_pipe_wake_at(pipe, 8));
	EXPECT_FALSE(music_pipe_wake_at(pipe, 5));
	EXPECT_TRUE(music_pipe_push(pipe, pcm_chunk(CD)));
}

// A consumer that sleeps until a batch is ready, woken only when a push reports its
// mark, is never left asleep: every chunk arrives and the producer ends.
TEST_F(music_pipe_test, a_consumer_waiting_for_batches_is_always_woken)
{
	constexpr unsigned COUNT = 20000;
	notify consumer_notify;
	std::atomic<bool> done{false};
	std::thread producer([&] {
		for (unsigned i = 0; i < COUNT; ++i) {
			music_chunk *chunk;
			while ((chunk = music_buffer_allocate(buffer)) == nullptr)
				std::this_thread::yield();
			put_pcm(chunk, CD, 4);
			if (music_pipe_push(pipe, chunk))
				notify_signal(consumer_notify);
		}
		done = true;
		notify_signal(consumer_notify);
	});

	unsigned received = 0;
	for (;;) {
		while (music_chunk *chunk = music_pipe_shift(pipe)) {
			++received;
			music_buffer_return(buffer, chunk);
		}
		if (music_pipe_wake_at(pipe, 1 + received % 5))
			continue;
		if (done) {
			if (music_pipe_size(pipe) == 0)
				break;
			continue;
		}
		notify_wait(consumer_notify);
	}
	producer.join();

	EXPECT_EQ(received, COUNT);
}

// The decoder pushes numbered chunks while the player shifts them; none is lost,
// duplicated or reordered.
TEST_F(music_pipe_test, one_producer_and_one_consumer)
{
	constexpr unsigned COUNT = 20000;
	std::thread producer([this] {
		for (unsigned i = 0; i < COUNT; ++i) {
			music_chunk *chunk;
			while ((chunk = music_buffer_allocate(buffer)) == nullptr)
				std::this_thread::yield();
			size_t room;
			void *dest = music_chunk_write(chunk, CD, 0, 0, &room);
			memcpy(dest, &i, sizeof(i));
			music_chunk_expand(chunk, CD, 4);
			music_pipe_push(pipe, chunk);
		}
	});

	unsigned next = 0, bad = 0;
	while (next < COUNT) {
		music_chunk *peeked = music_pipe_peek(pipe);
		if (peeked == nullptr) {
			std::this_thread::yield();
			continue;
		}
		music_chunk *chunk = music_pipe_shift(pipe);
		unsigned value;
		memcpy(&value, chunk->data, sizeof(value));
		if (chunk != peeked || value != next || chunk->length != 4)
			++bad;
		++next;
		music_buffer_return(buffer, chunk);
	}
	producer.join();

	EXPECT_EQ(bad, 0u);
	EXPECT_EQ(music_pipe_size(pipe), 0u);
	EXPECT_EQ(buffer->num_allocated, 0u);
}

TEST_F(music_pipe_test, invariants_are_asserted)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#else
	music_chunk *empty = music_buffer_allocate(buffer);
	EXPECT_DEATH(music_pipe_push(pipe, empty), "music_chunk_is_empty");

	// PCM that claims an invalid format.
	empty->length = 4;
	empty->audio_format = {44100, 12, 2, false};
	EXPECT_DEATH(music_pipe_push(pipe, empty), "audio_format_valid");
	empty->length = 0;
	music_buffer_return(buffer, empty);

	music_pipe_push(pipe, pcm_chunk(CD));
	music_chunk *mono = pcm_chunk(MONO);
	EXPECT_DEATH(music_pipe_push(pipe, mono), "mp->audio_format");
	music_buffer_return(buffer, mono);

	EXPECT_DEATH(music_pipe_free(pipe), "mp->head == nullptr");

	// A defined format on an empty pipe breaks the invariant.
	music_pipe_clear(pipe, buffer);
	pipe->audio_format = CD;
	music_chunk *chunk = pcm_chunk(CD);
	EXPECT_DEATH(music_pipe_push(pipe, chunk), "mp->size > 0 \\|\\| !audio_format_defined");
	audio_format_clear(pipe->audio_format);
	music_buffer_return(buffer, chunk);

	// An empty chunk that got into the pipe behind its back.
	chunk = pcm_chunk(CD);
	music_pipe_push(pipe, chunk);
	chunk->length = 0;
	EXPECT_DEATH(music_pipe_shift(pipe), "music_chunk_is_empty");
	chunk->length = 64;
#endif
}

} // namespace
} // namespace qlx
