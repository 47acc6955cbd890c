// pcm_buffer.cpp — reusable scratch buffers.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_buffer.h"
#include <glib.h>

namespace qlx {

pcm_buffer::~pcm_buffer()
{
	pcm_buffer_deinit(*this);
}

void pcm_buffer_deinit(pcm_buffer &b)
{
	g_free(b.buffer);
	b.buffer = nullptr;
	b.size = 0;
}

void *pcm_buffer_get(pcm_buffer &b, size_t size)
{
	if (b.buffer != nullptr && size <= b.size)
		return b.buffer;

	// The smallest multiple of 64 KiB above `size`: few reallocations, and a
	// block of 0 bytes still yields a usable pointer.
	size_t new_size = (size | 0xFFFF) + 1;
	g_free(b.buffer);
	b.buffer = g_malloc(new_size);
	b.size = new_size;
	return b.buffer;
}

} // namespace qlx
