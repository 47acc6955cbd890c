// db_test_env.h — the global state songs and directories need: vector locks, the tag
// pool, UTF-8 as filesystem charset, and (optionally) a music directory on disk.
#pragma once
#include "core/conf.h"
#include "core/free_with.h"
#include "db/dirvec.h"
#include "db/mapper.h"
#include "db/path_charset.h"
#include "db/songvec.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include <ftw.h>
#include <stdio.h>

namespace qlx::test {

inline void remove_tree(const std::string &path)
{
	nftw(
	        path.c_str(),
	        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
	        FTW_DEPTH | FTW_PHYS);
}

class db_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		config_global_init();
		dirvec_init();
		songvec_init();
		tag_pool_init();
		tag_lib_init();
		path_set_fs_charset("UTF-8");
	}

	void TearDown() override
	{
		mapper_finish();
		path_global_finish();
		tag_pool_deinit();
		songvec_deinit();
		dirvec_deinit();
		config_global_finish();
		if (!music_dir.empty())
			remove_tree(music_dir);
	}

	// A fresh temporary directory that becomes the music directory.
	void make_music_dir()
	{
		const unique_gchar tmp(g_dir_make_tmp("qlx-music-XXXXXX", nullptr));
		ASSERT_NE(tmp, nullptr);
		music_dir = tmp.get();
		mapper_init(music_dir.c_str(), nullptr);
	}

	// Writes a file below the music directory.
	void write_file(const std::string &relative, const std::string &content)
	{
		const std::string path = music_dir + "/" + relative;
		const unique_gchar parent(g_path_get_dirname(path.c_str()));
		ASSERT_EQ(g_mkdir_with_parents(parent.get(), 0700), 0);
		ASSERT_TRUE(g_file_set_contents(path.c_str(), content.data(),
		                                gssize(content.size()), nullptr));
	}

	std::string music_dir;
};

} // namespace qlx::test
