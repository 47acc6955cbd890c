// riff_aiff_fuzz.cpp — libFuzzer target: the RIFF and AIFF chunk walks over arbitrary
// file contents.
#include "decoder/aiff.h"
#include "decoder/riff.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// The walks take a stdio stream of a real file, so every input is written to one.
char *input_path;

void remove_input()
{
	unlink(input_path);
}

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

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const int fd = g_file_open_tmp("qlx-fuzz-riff-XXXXXX", &input_path, nullptr);
	if (fd < 0)
		abort();
	close(fd);
	atexit(remove_input);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!g_file_set_contents(input_path, reinterpret_cast<const char *>(data),
	                         static_cast<gssize>(size), nullptr))
		return 0;

	FILE *file = fopen(input_path, "rb");
	if (file == nullptr)
		return 0;
	read_chunk(file, qlx::riff_seek_id3(file));
	read_chunk(file, qlx::aiff_seek_id3(file));
	fclose(file);
	return 0;
}
