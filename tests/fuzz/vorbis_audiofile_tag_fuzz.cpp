// vorbis_audiofile_tag_fuzz.cpp — libFuzzer target: the tag and duration readers of the
// "vorbis" and "audiofile" plug-ins over arbitrary file contents (the first byte picks
// the reader).
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/audiofile_plugin.h"
#include "decoder/decoder_api.h"
#include "decoder/vorbis_plugin.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

int fd = -1;
std::string path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qlx::tag_pool_init();
	qlx::tag_lib_init();
	for (bool &ignored : qlx::ignore_tag_items)
		ignored = false;

	// The readers open a path: one file in memory, rewritten for every input.
	fd = memfd_create("tag_fuzz", 0);
	path = "/proc/self/fd/" + std::to_string(fd);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (fd < 0 || size == 0)
		return 0;
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 1, size - 1, 0) != ssize_t(size - 1))
		return 0;

	const qlx::decoder_plugin &plugin =
	        data[0] & 1 ? qlx::audiofile_decoder_plugin : qlx::vorbis_decoder_plugin;
	qlx::tag *tag = plugin.tag_dup(path.c_str());
	if (tag != nullptr)
		qlx::tag_free(tag);
	return 0;
}
