// adts_frame_fuzz.cpp — libFuzzer target: the ADTS frame search and the AAC duration
// estimate (ID3v2 skip, frame count, ADIF header) over arbitrary stream contents, served
// in pieces of every size as a network stream may.
#include "decoder/decoder_buffer.h"
#include "decoder/faad_plugin.h"
#include "unit/decoder/memory_input_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// The first byte chooses the piece size and whether the stream can seek.
	const size_t piece = size_t(data[0] & 0x7F) + 1;
	const bool seekable = (data[0] & 0x80) != 0;
	const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

	{
		qlx::test::memory_input input(bytes, piece);
		qlx::decoder_buffer *buffer = qlx::decoder_buffer_new(nullptr, &input.is, 4608);
		size_t length;
		while ((length = qlx::adts_find_frame(buffer)) > 0) {
			size_t buffered = 0;
			const void *p = qlx::decoder_buffer_read(buffer, &buffered);
			if (p == nullptr || buffered < length)
				__builtin_trap();
			qlx::decoder_buffer_consume(buffer, length);
		}
		qlx::decoder_buffer_free(buffer);
	}

	{
		qlx::test::memory_input input(bytes, piece);
		input.is.seekable = seekable;
		qlx::decoder_buffer *buffer = qlx::decoder_buffer_new(nullptr, &input.is, 4608);
		(void)qlx::aac_estimate_duration(buffer, &input.is);
		qlx::decoder_buffer_free(buffer);
	}
	return 0;
}
