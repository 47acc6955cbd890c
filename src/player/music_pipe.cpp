// music_pipe.cpp — the chunk FIFO and its invariants.
#define G_LOG_DOMAIN "music_pipe"
#include "player/music_pipe.h"

#include "player/music_buffer.h"
#include "player/music_chunk.h"

#include <cassert>
#include <cstdint>

namespace qlx {

namespace {

// Marks the link of a chunk that left the pipe, so following it faults visibly.
music_chunk *const POISONED_NEXT = reinterpret_cast<music_chunk *>(uintptr_t(0x01010101));

// head (or a last chunk's next that tail_r points at) is read by music_pipe_peek
// without the mutex: stores into it are atomic and publish the chunk's contents.
void publish_link(music_chunk **link, music_chunk *chunk)
{
	std::atomic_ref(*link).store(chunk, std::memory_order_release);
}

// Under the mutex, the only writer: a read-modify-write would add a locked
// instruction for nothing.
void add_size(music_pipe *mp, int delta)
{
	mp->size.store(mp->size.load(std::memory_order_relaxed) + unsigned(delta),
	               std::memory_order_relaxed);
}

} // namespace

music_pipe *music_pipe_new()
{
	return new music_pipe;
}

void music_pipe_free(music_pipe *mp)
{
	assert(mp->head == nullptr);
	assert(mp->tail_r == &mp->head);

	delete mp;
}

bool music_pipe_push(music_pipe *mp, music_chunk *chunk)
{
	assert(!music_chunk_is_empty(chunk));
	assert(chunk->length == 0 || audio_format_valid(chunk->audio_format));

	const std::lock_guard lock(mp->mutex);

	assert(mp->size > 0 || !audio_format_defined(mp->audio_format));
	assert(!audio_format_defined(mp->audio_format) || chunk->length == 0 ||
	       chunk->audio_format == mp->audio_format);

	// A tag-only chunk carries no format, so it leaves the pipe's undefined.
	if (!audio_format_defined(mp->audio_format) && chunk->length > 0)
		mp->audio_format = chunk->audio_format;

	chunk->next = nullptr;
	publish_link(mp->tail_r, chunk);
	mp->tail_r = &chunk->next;

	add_size(mp, 1);

	if (mp->wake_at == 0 || mp->size < mp->wake_at)
		return false;

	mp->wake_at = 0;
	return true;
}

music_chunk *music_pipe_shift(music_pipe *mp)
{
	// The head's link was last written by the producer, on another core: it is
	// fetched while the lock is taken rather than after.
	if (const music_chunk *head = music_pipe_peek(mp))
		__builtin_prefetch(head, 1);

	const std::lock_guard lock(mp->mutex);

	music_chunk *chunk = mp->head;
	if (chunk == nullptr)
		return nullptr;

	assert(!music_chunk_is_empty(chunk));

	publish_link(&mp->head, chunk->next);
	add_size(mp, -1);

	if (mp->head == nullptr) {
		assert(mp->size == 0);
		assert(mp->tail_r == &chunk->next);

		mp->tail_r = &mp->head;
	} else {
		assert(mp->size > 0);
		assert(mp->tail_r != &chunk->next);
	}

	chunk->next = POISONED_NEXT;

	if (mp->size == 0)
		audio_format_clear(mp->audio_format);

	return chunk;
}

void music_pipe_clear(music_pipe *mp, music_buffer *buffer)
{
	music_chunk *chunk;
	while ((chunk = music_pipe_shift(mp)) != nullptr)
		music_buffer_return(buffer, chunk);
}

bool music_pipe_wake_at(music_pipe *mp, unsigned n)
{
	assert(n > 0);

	const std::lock_guard lock(mp->mutex);
	if (mp->size >= n) {
		mp->wake_at = 0;
		return true;
	}

	mp->wake_at = n;
	return false;
}

music_chunk *music_pipe_peek(music_pipe *mp)
{
	return std::atomic_ref(mp->head).load(std::memory_order_acquire);
}

bool music_pipe_contains(music_pipe *mp, const music_chunk *chunk)
{
	const std::lock_guard lock(mp->mutex);

	for (const music_chunk *i = mp->head; i != nullptr; i = i->next)
		if (i == chunk)
			return true;

	return false;
}

bool music_pipe_check_format(music_pipe *mp, const audio_format &format)
{
	// Under the mutex, unlike the other readers: the consumer clears the format when
	// the pipe runs empty, and a format is two words that must be read whole.
	const std::lock_guard lock(mp->mutex);

	return !audio_format_defined(mp->audio_format) || mp->audio_format == format;
}

} // namespace qlx
