// fifo_buffer.h — byte FIFO in one allocation; the input buffer of a client connection.
// Not thread-safe: one thread uses a buffer.
#pragma once
#include <cstddef>

namespace qlx {

struct fifo_buffer;

fifo_buffer *fifo_buffer_new(size_t size);
void fifo_buffer_free(fifo_buffer *buffer);
// The readable bytes, or nullptr when empty.
const void *fifo_buffer_read(const fifo_buffer *buffer, size_t *length_r);
void fifo_buffer_consume(fifo_buffer *buffer, size_t length);
// The writable room, or nullptr when full; moves data to the front only when the
// writer has reached the end of the area.
void *fifo_buffer_write(fifo_buffer *buffer, size_t *max_length_r);
void fifo_buffer_append(fifo_buffer *buffer, size_t length);

} // namespace qlx
