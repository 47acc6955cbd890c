// db_file_fuzz.cpp — database files through the loader; whatever loads must save to a
// text that loads back, and from then on round trips unchanged.
#include "core/conf.h"
#include "db/database.h"
#include "db/db_file.h"
#include "db/dirvec.h"
#include "db/path_charset.h"
#include "db/songvec.h"
#include "db/tag.h"
#include "db/tag_pool.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace qlx;

namespace {

std::string &fuzz_file()
{
	static std::string path = [] {
		char *p = nullptr;
		const int fd = g_file_open_tmp("qlx-db-fuzz-XXXXXX", &p, nullptr);
		if (fd < 0)
			abort();
		close(fd);
		std::string s(p);
		g_free(p);
		atexit([] { unlink(fuzz_file().c_str()); });
		return s;
	}();
	return path;
}

void set_up_once()
{
	static const bool done = [] {
		config_global_init();
		dirvec_init();
		songvec_init();
		tag_pool_init();
		tag_lib_init();
		path_set_fs_charset("UTF-8");
		return true;
	}();
	(void)done;
}

void write_file(const void *data, size_t size)
{
	FILE *fp = fopen(fuzz_file().c_str(), "wb");
	if (fp == nullptr)
		abort();
	if (size > 0 && fwrite(data, 1, size, fp) != size)
		abort();
	fclose(fp);
}

// The tree's text as db_save writes it below the header, without pruning or sorting.
std::string tree_text()
{
	char *buffer = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&buffer, &size);
	if (fp == nullptr || !directory_save(fp, db_get_root()))
		abort();
	fclose(fp);
	std::string text(buffer, size);
	free(buffer);
	return text;
}

// Loads the fuzz file into a fresh database; true when it loaded.
bool load()
{
	db_finish();
	db_init(fuzz_file().c_str());
	GError *error = nullptr;
	if (db_load(&error))
		return true;
	g_error_free(error);
	return false;
}

// Saves the loaded tree under a minimal header and loads that again; the new tree's
// text, or "" with *ok = false when it did not load.
std::string reload(const std::string &tree, bool *ok)
{
	const std::string text = "info_begin\ninfo_end\n" + tree;
	write_file(text.data(), text.size());
	*ok = load();
	return *ok ? tree_text() : std::string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	set_up_once();
	write_file(data, size);

	if (load()) {
		// What was saved must load. The first reload may still drop trailing blanks
		// (a control character cleaned to a blank at the end of a value); after
		// that the text is stable.
		bool ok;
		const std::string second = reload(tree_text(), &ok);
		if (!ok)
			abort();
		const std::string third = reload(second, &ok);
		if (!ok || third != second)
			abort();
	}

	db_finish();
	return 0;
}
