// music_buffer.h — the pool of all music chunks, allocated once in one block, so that
// nothing on the playback path allocates PCM memory.
//
// Any thread may allocate and return chunks (decoder, player, output layer); the free
// list is changed only under the pool's mutex. No operation waits: callers that need a
// free chunk wait on their own notify.
#pragma once
#include "core/adaptive_mutex.h"

#include <mutex>

namespace qlx {

struct music_chunk;

struct music_buffer {
	music_chunk *chunks = nullptr; // num_chunks chunks; fixed after creation
	unsigned num_chunks = 0;       // > 0; fixed after creation

	adaptive_mutex mutex;             // guards available, num_allocated and the waiter
	music_chunk *available = nullptr; // free list through next; nullptr when exhausted
	unsigned num_allocated = 0;       // chunks handed out

	// Called by the next return (see music_buffer_wake_on_return).
	void (*wake)(void *ctx) = nullptr;
	void *wake_ctx = nullptr;
};

// num_chunks > 0.
music_buffer *music_buffer_new(unsigned num_chunks);

// Every chunk must have been returned.
void music_buffer_free(music_buffer *buffer);

inline unsigned music_buffer_size(const music_buffer *buffer)
{
	return buffer->num_chunks;
}

// An initialised (empty) chunk, or nullptr at once when the pool is exhausted.
music_chunk *music_buffer_allocate(music_buffer *buffer);

// Takes the chunk back, freeing its tag. The last returned is the next allocated.
void music_buffer_return(music_buffer *buffer, music_chunk *chunk);

// For a party that found the pool exhausted and is about to sleep: the next return,
// whichever thread makes it, calls wake(ctx) once, after the chunk is back and outside
// the pool's mutex. Whoever returns chunks must not hold a lock that wake takes. A
// later call replaces the waiter; nullptr cancels it.
void music_buffer_wake_on_return(music_buffer *buffer, void (*wake)(void *ctx), void *ctx);

} // namespace qlx
