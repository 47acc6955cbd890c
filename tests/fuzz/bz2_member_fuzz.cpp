// bz2_member_fuzz.cpp — libFuzzer target: a bzip2 member read through the "archive" and
// "bz2" plug-ins from an arbitrary file, until the stream stops.
#include "archive/archive_list.h"
#include "input/input_stream.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <unistd.h>

namespace {

// Decompression multiplies the input many times over: enough to cross block ends.
constexpr size_t max_output = 4 * 1024 * 1024;

struct setup {
	setup()
	{
		qlx::archive_plugin_init_all();
		qlx::input_stream_global_init();
		char *made = g_dir_make_tmp("qlx-fuzz-XXXXXX", nullptr);
		dir = made != nullptr ? made : g_get_tmp_dir();
		g_free(made);
		path = dir + "/input.bz2";
	}

	~setup()
	{
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	std::string dir, path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const setup s;
	if (!g_file_set_contents(s.path.c_str(), reinterpret_cast<const char *>(data),
	                         gssize(size), nullptr))
		return 0;

	qlx::input_stream is;
	// Two names below the file: "file" leaves the path to "archive".
	if (!qlx::input_stream_open(&is, (s.path + "/m/x").c_str()))
		return 0;
	static char buffer[8192];
	size_t total = 0;
	while (total < max_output) {
		const size_t n = qlx::input_stream_read(&is, buffer, sizeof(buffer));
		if (n == 0)
			break;
		total += n;
	}
	qlx::input_stream_close(&is);
	return 0;
}
