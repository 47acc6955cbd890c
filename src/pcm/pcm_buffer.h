// pcm_buffer.h — a reusable scratch buffer that grows in 64 KiB steps and never shrinks.
#pragma once
#include <cstddef>

namespace qlx {

struct pcm_buffer {
	void *buffer = nullptr;
	size_t size = 0; // capacity in bytes

	pcm_buffer() = default;
	pcm_buffer(const pcm_buffer &) = delete;
	pcm_buffer &operator=(const pcm_buffer &) = delete;
	~pcm_buffer();
};

inline void pcm_buffer_init(pcm_buffer &b)
{
	b.buffer = nullptr;
	b.size = 0;
}

// Frees the block; the buffer can be used again afterwards.
void pcm_buffer_deinit(pcm_buffer &b);

// A block of at least `size` bytes, valid until the next call on the same buffer.
// Its contents are not preserved when it has to grow.
void *pcm_buffer_get(pcm_buffer &b, size_t size);

} // namespace qlx
