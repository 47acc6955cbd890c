// conf_fuzz.cpp — configuration files through the parser and back to an empty table.
#include "core/conf.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace qlx;

namespace {

// One temporary file, rewritten for every input and removed at exit.
const char *fuzz_file()
{
	static char *path = [] {
		char *p = nullptr;
		const int fd = g_file_open_tmp("qlx-conf-fuzz-XXXXXX", &p, nullptr);
		if (fd < 0)
			abort();
		close(fd);
		atexit([] { unlink(fuzz_file()); });
		return p;
	}();
	return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FILE *fp = fopen(fuzz_file(), "wb");
	if (fp == nullptr)
		abort();
	if (size > 0 && fwrite(data, 1, size, fp) != size)
		abort();
	fclose(fp);

	GError *error = nullptr;
	if (!config_read_file(fuzz_file(), &error))
		g_error_free(error);

	config_global_finish();
	return 0;
}
