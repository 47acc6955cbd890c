// tag_id3_fuzz.cpp — libFuzzer target: the ID3 tag search over arbitrary file contents,
// and the import of whatever libid3tag parses from the same bytes.
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/tag_id3.h"

#include <id3tag.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qlx::tag_pool_init();
	qlx::tag_lib_init();
	for (bool &ignored : qlx::ignore_tag_items)
		ignored = false;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The search seeks and reads a stdio stream: one over the input itself.
	FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
	if (file == nullptr)
		return 0;

	qlx::tag *tag = qlx::tag_id3_read(file);
	if (tag != nullptr)
		qlx::tag_free(tag);
	fclose(file);

	id3_tag *id3 = id3_tag_parse(data, size);
	if (id3 != nullptr) {
		tag = qlx::tag_id3_import(id3);
		if (tag != nullptr)
			qlx::tag_free(tag);
		id3_tag_delete(id3);
	}
	return 0;
}
