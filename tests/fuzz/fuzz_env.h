// fuzz_env.h — what the fuzz targets that read songs of a database need: the vectors,
// the tag pool, UTF-8 names, and a small database loaded from text.
#pragma once
#include "core/conf.h"
#include "db/database.h"
#include "db/dirvec.h"
#include "db/path_charset.h"
#include "db/songvec.h"
#include "db/tag.h"
#include "db/tag_pool.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qlx::fuzz {

// Once per process: the modules, and the database of `db_text` (a database file).
inline void load_database(const char *db_text)
{
	config_global_init();
	dirvec_init();
	songvec_init();
	tag_pool_init();
	tag_lib_init();
	path_set_fs_charset("UTF-8");

	char *path = nullptr;
	const int fd = g_file_open_tmp("qlx-fuzz-db-XXXXXX", &path, nullptr);
	if (fd < 0)
		abort();
	FILE *fp = fdopen(fd, "w");
	if (fp == nullptr || fputs(db_text, fp) < 0)
		abort();
	fclose(fp);
	db_init(path);
	GError *error = nullptr;
	if (!db_load(&error))
		abort();
	unlink(path);
	g_free(path);
}

} // namespace qlx::fuzz
