// fifo_buffer.cpp — byte FIFO in one allocation: the header, then the data area.
#define G_LOG_DOMAIN "fifo_buffer"
#include "core/fifo_buffer.h"

#include <cassert>
#include <glib.h>
#include <new>
#include <string.h>

namespace qlx {

// Invariant: start <= end <= size. Readable: data[start, end); room: data[end, size).
struct fifo_buffer {
	size_t size;
	size_t start;
	size_t end;

	// The data area is allocated right behind the header.
	unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
	const unsigned char *data() const
	{
		return reinterpret_cast<const unsigned char *>(this + 1);
	}
};

fifo_buffer *fifo_buffer_new(size_t size)
{
	assert(size > 0);

	void *p = g_malloc(sizeof(fifo_buffer) + size);
	return new (p) fifo_buffer{size, 0, 0};
}

void fifo_buffer_free(fifo_buffer *buffer)
{
	buffer->~fifo_buffer();
	g_free(buffer);
}

const void *fifo_buffer_read(const fifo_buffer *buffer, size_t *length_r)
{
	if (buffer->start == buffer->end)
		return nullptr;

	*length_r = buffer->end - buffer->start;
	return buffer->data() + buffer->start;
}

void fifo_buffer_consume(fifo_buffer *buffer, size_t length)
{
	assert(buffer->start + length <= buffer->end);

	buffer->start += length;
}

void *fifo_buffer_write(fifo_buffer *buffer, size_t *max_length_r)
{
	// Data moves only once the writer has reached the end of the area, so a reader
	// taking small bites does not cause a move on every read.
	if (buffer->end == buffer->size) {
		if (buffer->start > 0) {
			if (buffer->end > buffer->start)
				memmove(buffer->data(), buffer->data() + buffer->start,
					buffer->end - buffer->start);
			buffer->end -= buffer->start;
			buffer->start = 0;
		}
		if (buffer->end == buffer->size)
			return nullptr;
	} else if (buffer->start > 0 && buffer->start == buffer->end) {
		buffer->start = buffer->end = 0;
	}

	*max_length_r = buffer->size - buffer->end;
	return buffer->data() + buffer->end;
}

void fifo_buffer_append(fifo_buffer *buffer, size_t length)
{
	assert(buffer->end + length <= buffer->size);

	buffer->end += length;
}

} // namespace qlx
