// music_pipe.h — FIFO of chunks between one producer thread and one consumer thread
// (decoder → player, player → output layer).
//
// Push, shift and contains take the pipe's mutex; peek and size read one word without
// it. Only the consumer removes chunks, which keeps a peeked chunk valid for it.
#pragma once
#include "core/adaptive_mutex.h"
#include "pcm/audio_format.h"

#include <atomic>
#include <mutex>

namespace qlx {

struct music_buffer;
struct music_chunk;

struct music_pipe {
	// Written under mutex; peek reads it without (through std::atomic_ref).
	music_chunk *head = nullptr;
	// The link the next push writes: &head while empty, else the last chunk's next.
	music_chunk **tail_r = &head;
	std::atomic<unsigned> size{0}; // written under mutex; music_pipe_size reads it without
	adaptive_mutex mutex;          // guards head, tail_r, size, audio_format and wake_at
	// Of the PCM chunks in the pipe; undefined while none was pushed since the pipe
	// was last empty.
	struct audio_format audio_format {};
	// The consumer waits until the pipe holds this many chunks; 0 when it does not.
	unsigned wake_at = 0;
};

music_pipe *music_pipe_new();

// The pipe must be empty (music_pipe_clear).
void music_pipe_free(music_pipe *mp);

// Takes the chunk, which must not be empty; PCM must match the pipe's format. True
// when the push reached the mark of music_pipe_wake_at (which is then cleared): the
// producer must wake the consumer.
bool music_pipe_push(music_pipe *mp, music_chunk *chunk);

// True when the pipe holds at least `n` chunks (n > 0). Otherwise false, and the push
// that brings it to `n` reports so, for a consumer that then sleeps until woken. A
// producer wakes the consumer only on request: a consumer that sleeps for other
// reasons is not woken for every chunk. Consumer only.
bool music_pipe_wake_at(music_pipe *mp, unsigned n);

// Removes and returns the first chunk; nullptr when empty. Consumer only.
music_chunk *music_pipe_shift(music_pipe *mp);

// Shifts every chunk out and returns it to the pool, in FIFO order. Consumer only.
void music_pipe_clear(music_pipe *mp, music_buffer *buffer);

// The first chunk, not removed; nullptr when empty. Consumer only.
music_chunk *music_pipe_peek(music_pipe *mp);

// A hint: the producer may push meanwhile.
inline unsigned music_pipe_size(const music_pipe *mp)
{
	return mp->size.load(std::memory_order_relaxed);
}

bool music_pipe_contains(music_pipe *mp, const music_chunk *chunk);

// True when the pipe's format is undefined or equals `format`.
bool music_pipe_check_format(music_pipe *mp, const audio_format &format);

} // namespace qlx
