// decoder_buffer.cpp — a small input buffer for packet-oriented decoders.
#define G_LOG_DOMAIN "decoder"
#include "decoder/decoder_buffer.h"

#include "decoder/decoder_api.h"

#include <glib.h>

#include <cassert>
#include <cstring>

namespace qlx {

// One allocation: the header, then `size` bytes of data.
struct decoder_buffer {
	decoder *dec;
	input_stream *is;
	size_t size;
	size_t length;   // bytes held, counted from the start of the data
	size_t consumed; // consumed <= length <= size

	// Valid only for a header made by decoder_buffer_new, which allocates the `size` bytes behind
	// it.
	unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }

	const unsigned char *data() const
	{
		return reinterpret_cast<const unsigned char *>(this + 1);
	}
};

decoder_buffer *decoder_buffer_new(decoder *dec, input_stream *is, size_t size)
{
	assert(is != nullptr);
	assert(size > 0);

	// g_malloc ends the program when memory runs out, so the result needs no test.
	auto *buffer = static_cast<decoder_buffer *>(g_malloc(sizeof(decoder_buffer) + size));
	buffer->dec = dec;
	buffer->is = is;
	buffer->size = size;
	buffer->length = 0;
	buffer->consumed = 0;
	return buffer;
}

void decoder_buffer_free(decoder_buffer *buffer)
{
	assert(buffer != nullptr);
	g_free(buffer);
}

bool decoder_buffer_is_full(const decoder_buffer *buffer)
{
	// Consumed bytes count as room, since the next fill reclaims them: with size 4608, length 4608
	// and consumed 100 the buffer is not full.
	return buffer->consumed == 0 && buffer->length == buffer->size;
}

bool decoder_buffer_fill(decoder_buffer *buffer)
{
	if (buffer->consumed > 0) {
		buffer->length -= buffer->consumed;
		// The ranges may overlap, hence memmove. With length 4608 and consumed 4000, 608 bytes
		// move to the front and 4000 become free. Pointers from an earlier decoder_buffer_read no
		// longer match the data after this.
		memmove(buffer->data(), buffer->data() + buffer->consumed, buffer->length);
		buffer->consumed = 0;
	}

	if (buffer->length >= buffer->size)
		return false;

	const size_t nbytes = decoder_read(buffer->dec, buffer->is, buffer->data() + buffer->length,
	                                   buffer->size - buffer->length);
	if (nbytes == 0)
		return false;

	buffer->length += nbytes;
	assert(buffer->length <= buffer->size);
	return true;
}

const void *decoder_buffer_read(const decoder_buffer *buffer, size_t *length_r)
{
	if (buffer->consumed >= buffer->length)
		return nullptr;

	*length_r = buffer->length - buffer->consumed;
	return buffer->data() + buffer->consumed;
}

void decoder_buffer_consume(decoder_buffer *buffer, size_t n)
{
	assert(buffer->consumed + n <= buffer->length);
	// Only the mark moves; the bytes stay in place until the next fill.
	buffer->consumed += n;
}

} // namespace qlx
