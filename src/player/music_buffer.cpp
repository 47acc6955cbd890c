// music_buffer.cpp — the preallocated chunk pool and its free list.
#define G_LOG_DOMAIN "music_buffer"
#include "player/music_buffer.h"

#include "player/music_chunk.h"

#include <cassert>
#include <cstring>

namespace qlx {

namespace {

// Makes use of a chunk that went back to the pool show up in its data. Only where
// assertions are on: the 4 KiB that the returning thread writes must travel back to
// the decoder's core before it refills the chunk, which on a multi-core machine cost
// the decoding path over 1% of its CPU time.
void music_chunk_poison([[maybe_unused]] music_chunk *chunk)
{
#ifndef NDEBUG
	memset(static_cast<void *>(chunk), 2, sizeof(*chunk));
#endif
}

} // namespace

music_buffer *music_buffer_new(unsigned num_chunks)
{
	assert(num_chunks > 0);

	auto *buffer = new music_buffer;
	buffer->chunks = new music_chunk[num_chunks];
	buffer->num_chunks = num_chunks;

	for (unsigned i = 0; i < num_chunks; ++i) {
		music_chunk *chunk = &buffer->chunks[i];
		music_chunk_poison(chunk);
		chunk->next = i + 1 < num_chunks ? chunk + 1 : nullptr;
	}

	buffer->available = buffer->chunks;
	buffer->num_allocated = 0;
	return buffer;
}

void music_buffer_free(music_buffer *buffer)
{
	assert(buffer->chunks != nullptr);
	assert(buffer->num_chunks > 0);
	assert(buffer->num_allocated == 0);

	delete[] buffer->chunks;
	delete buffer;
}

music_chunk *music_buffer_allocate(music_buffer *buffer)
{
	const std::lock_guard lock(buffer->mutex);

	music_chunk *chunk = buffer->available;
	if (chunk == nullptr)
		return nullptr;

	buffer->available = chunk->next;
	++buffer->num_allocated;
	// The next allocation unlinks that chunk, whose link was last written by the
	// thread that returned it, on another core: fetched now, it is there by then.
	if (buffer->available != nullptr)
		__builtin_prefetch(buffer->available, 1);
	music_chunk_init(chunk);
	return chunk;
}

void music_buffer_return(music_buffer *buffer, music_chunk *chunk)
{
	assert(buffer != nullptr);
	assert(chunk != nullptr);
	assert(chunk >= buffer->chunks && chunk < buffer->chunks + buffer->num_chunks);

	void (*wake)(void *);
	void *ctx;
	{
		const std::lock_guard lock(buffer->mutex);
		assert(buffer->num_allocated > 0);

		music_chunk_free(chunk);
		music_chunk_poison(chunk);

		chunk->next = buffer->available;
		buffer->available = chunk;
		--buffer->num_allocated;

		wake = buffer->wake;
		ctx = buffer->wake_ctx;
		buffer->wake = nullptr;
	}

	if (wake != nullptr)
		wake(ctx);
}

void music_buffer_wake_on_return(music_buffer *buffer, void (*wake)(void *ctx), void *ctx)
{
	const std::lock_guard lock(buffer->mutex);
	buffer->wake = wake;
	buffer->wake_ctx = ctx;
}

} // namespace qlx
