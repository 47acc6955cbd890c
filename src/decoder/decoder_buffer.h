// decoder_buffer.h — a small input buffer for decoders that parse packets or frames.
// Lives for one decode or one scan, on the thread that runs it.
#pragma once
#include <cstddef>

namespace qlx {

struct decoder;
struct input_stream;
struct decoder_buffer;

// dec may be nullptr (scanning without a decoder); size > 0.
decoder_buffer *decoder_buffer_new(decoder *dec, input_stream *is, size_t size);
void decoder_buffer_free(decoder_buffer *buffer);

bool decoder_buffer_is_full(const decoder_buffer *buffer);

// Moves the unconsumed bytes to the front, then reads into the free room with
// decoder_read. False when there is no room or nothing was read (end of stream,
// error or a pending decoder command); the buffer stays intact.
bool decoder_buffer_fill(decoder_buffer *buffer);

// The unconsumed bytes and their count, or nullptr when none are buffered. They stay
// in the buffer until consumed.
const void *decoder_buffer_read(const decoder_buffer *buffer, size_t *length_r);

// n must not exceed what decoder_buffer_read reported.
void decoder_buffer_consume(decoder_buffer *buffer, size_t n);

} // namespace qlx
