// riff_aiff_fuzz.cpp — libFuzzer target: the RIFF and AIFF chunk walks over arbitrary
// file contents.
#include "decoder/aiff.h"
#include "decoder/riff.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// Reads the chunk the walk returned, as the ID3 reader does.
void read_chunk(FILE *file, size_t size)
{
	if (size == 0 || size > 256 * 1024)
		return;
	void *buffer = g_malloc(size);
	(void)!fread(buffer, 1, size, file);
	g_free(buffer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The walks seek and read a stdio stream: one over the input itself.
	FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
	if (file == nullptr)
		return 0;
	read_chunk(file, qlx::riff_seek_id3(file));
	read_chunk(file, qlx::aiff_seek_id3(file));
	fclose(file);
	return 0;
}
