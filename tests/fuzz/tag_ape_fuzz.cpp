// tag_ape_fuzz.cpp — libFuzzer target: the APEv2 tag reader over arbitrary file contents.
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/tag_ape.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qlx::tag_pool_init();
	qlx::tag_lib_init();
	// Every type is kept, so every matched item reaches the pool.
	for (bool &ignored : qlx::ignore_tag_items)
		ignored = false;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The reader seeks and reads a stdio stream: one over the input itself.
	FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
	if (file == nullptr)
		return 0;

	qlx::tag *tag = qlx::tag_ape_read(file);
	if (tag != nullptr)
		qlx::tag_free(tag);
	fclose(file);
	return 0;
}
