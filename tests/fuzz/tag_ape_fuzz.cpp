// tag_ape_fuzz.cpp — libFuzzer target: the APEv2 tag reader over arbitrary file contents.
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/tag_ape.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

// The reader takes a path, so every input is written to one temporary file.
char *input_path;

bool write_input(const uint8_t *data, size_t size)
{
	return g_file_set_contents(input_path, reinterpret_cast<const char *>(data),
	                           static_cast<gssize>(size), nullptr);
}

void remove_input()
{
	unlink(input_path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const int fd = g_file_open_tmp("qlx-fuzz-ape-XXXXXX", &input_path, nullptr);
	if (fd < 0)
		abort();
	close(fd);
	atexit(remove_input);

	qlx::tag_pool_init();
	qlx::tag_lib_init();
	// Every type is kept, so every matched item reaches the pool.
	for (bool &ignored : qlx::ignore_tag_items)
		ignored = false;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!write_input(data, size))
		return 0;

	qlx::tag *tag = qlx::tag_ape_load(input_path);
	if (tag != nullptr)
		qlx::tag_free(tag);
	return 0;
}
