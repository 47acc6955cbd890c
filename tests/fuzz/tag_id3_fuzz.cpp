// tag_id3_fuzz.cpp — libFuzzer target: the ID3 tag search over arbitrary file contents,
// and the import of whatever libid3tag parses from the same bytes.
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/tag_id3.h"

#include <glib.h>
#include <id3tag.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

// The reader takes a path, so every input is written to one temporary file.
char *input_path;

void remove_input()
{
	unlink(input_path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const int fd = g_file_open_tmp("qlx-fuzz-id3-XXXXXX", &input_path, nullptr);
	if (fd < 0)
		abort();
	close(fd);
	atexit(remove_input);

	qlx::tag_pool_init();
	qlx::tag_lib_init();
	for (bool &ignored : qlx::ignore_tag_items)
		ignored = false;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!g_file_set_contents(input_path, reinterpret_cast<const char *>(data),
	                         static_cast<gssize>(size), nullptr))
		return 0;

	qlx::tag *tag = qlx::tag_id3_load(input_path);
	if (tag != nullptr)
		qlx::tag_free(tag);

	id3_tag *id3 = id3_tag_parse(data, size);
	if (id3 != nullptr) {
		tag = qlx::tag_id3_import(id3);
		if (tag != nullptr)
			qlx::tag_free(tag);
		id3_tag_delete(id3);
	}
	return 0;
}
