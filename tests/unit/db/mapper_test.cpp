// mapper_test.cpp — mapping database paths to files and back, stored-playlist files,
// and the filesystem character set.
#include "db/mapper.h"

#include "core/free_with.h"
#include "db/directory.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db_test_env.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qlx {
namespace {

// Takes ownership of the returned string and frees it. Null becomes "(null)", because a
// std::string must not be built from a null pointer.
std::string str(char *owned)
{
	const unique_gchar p(owned);
	return p != nullptr ? std::string(p.get()) : std::string("(null)");
}

// Shared by all tests in this file, so a test clears it before it collects.
std::vector<std::string> warnings;

void collect_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
	warnings.emplace_back(message);
}

// The playlist directory lies inside the temporary music directory and is removed with it. Here
// sub knows root as its parent but is not among root's children, so it is freed separately, and
// before root.
class mapper_test : public test::db_test {
protected:
	std::string playlists;
	directory *root = nullptr;
	directory *sub = nullptr;

	void SetUp() override
	{
		db_test::SetUp();
		// This already initialises the mapper, without a playlist directory; the second
		// mapper_init below replaces those settings. The playlist directory is created in between,
		// since the mapper warns about a path that is not a directory.
		make_music_dir();
		playlists = music_dir + "/playlists";
		ASSERT_EQ(g_mkdir(playlists.c_str(), 0700), 0);
		// Configured with trailing slashes, which are dropped.
		mapper_init((music_dir + "//").c_str(), playlists.c_str());

		root = directory_new("", nullptr);
		sub = directory_new("a/b", root);
	}

	void TearDown() override
	{
		directory_free(sub);
		directory_free(root);
		db_test::TearDown();
	}
};

TEST_F(mapper_test, database_paths_to_files)
{
	EXPECT_TRUE(mapper_has_music_directory());
	EXPECT_EQ(str(map_uri_fs("a/b.mp3")), music_dir + "/a/b.mp3");
	EXPECT_EQ(str(map_directory_fs(root)), music_dir);
	EXPECT_EQ(str(map_directory_fs(sub)), music_dir + "/a/b");
	EXPECT_EQ(str(map_directory_child_fs(root, "x.mp3")), music_dir + "/x.mp3");
	EXPECT_EQ(str(map_directory_child_fs(sub, "x.mp3")), music_dir + "/a/b/x.mp3");

	// A child name must be a single real component: empty names, the dot entries and names with a
	// slash give null, so the result cannot leave the directory.
	for (const char *bad : {"", ".", "..", "x/y.mp3", "/etc"})
		EXPECT_EQ(map_directory_child_fs(root, bad), nullptr) << bad;

	song *in_db = song_file_new("c.mp3", sub);
	// A song without a parent carries its absolute path as its url, and the music directory is not
	// put in front.
	song *outside = song_file_new("/srv/x.mp3", nullptr);
	EXPECT_EQ(str(map_song_fs(in_db)), music_dir + "/a/b/c.mp3");
	EXPECT_EQ(str(map_song_fs(outside)), "/srv/x.mp3");
	song_free(in_db);
	song_free(outside);
}

TEST_F(mapper_test, files_back_to_database_paths)
{
	// Extra slashes after the music directory are dropped too, so the result stays relative.
	EXPECT_EQ(str(map_fs_to_utf8((music_dir + "//a/b.mp3").c_str())), "a/b.mp3");
	EXPECT_EQ(str(map_fs_to_utf8((music_dir + "/x.mp3").c_str())), "x.mp3");
	EXPECT_EQ(str(map_fs_to_utf8("/other/x.mp3")), "(null)");
	// A sibling whose name merely starts with the music directory's is outside it.
	EXPECT_EQ(str(map_fs_to_utf8((music_dir + "-other/x.mp3").c_str())), "(null)");
	// A path that is already relative has no prefix to remove and comes back as it is.
	EXPECT_EQ(str(map_fs_to_utf8("a/b.mp3")), "a/b.mp3");
}

TEST_F(mapper_test, stored_playlist_files)
{
	EXPECT_STREQ(map_spl_path(), playlists.c_str());
	EXPECT_EQ(str(map_spl_utf8_to_fs("party")), playlists + "/party.m3u");

	// Initialising again with null forgets the earlier playlist directory.
	mapper_init(music_dir.c_str(), nullptr);
	EXPECT_EQ(map_spl_path(), nullptr);
	EXPECT_EQ(map_spl_utf8_to_fs("party"), nullptr);
}

TEST_F(mapper_test, without_music_directory)
{
	mapper_init(nullptr, nullptr);
	EXPECT_FALSE(mapper_has_music_directory());
	EXPECT_EQ(map_uri_fs("a/b.mp3"), nullptr);
	EXPECT_EQ(str(map_fs_to_utf8("a/b.mp3")), "a/b.mp3");
	// With no music directory, an absolute path has nothing to be relative to, while the relative
	// one above still passes.
	EXPECT_EQ(map_fs_to_utf8("/x/a.mp3"), nullptr);
}

// Dropping all trailing slashes from "///" would leave an empty path, so one is kept. Joining must
// then not add a second: "/" and "x.mp3" give "/x.mp3", not "//x.mp3".
TEST_F(mapper_test, root_music_directory_keeps_its_slash)
{
	mapper_init("///", nullptr);
	EXPECT_EQ(str(map_uri_fs("a/b.mp3")), "/a/b.mp3");
	EXPECT_EQ(str(map_directory_fs(root)), "/");
	EXPECT_EQ(str(map_directory_child_fs(root, "x.mp3")), "/x.mp3");
	EXPECT_EQ(str(map_directory_child_fs(sub, "x.mp3")), "/a/b/x.mp3");
	EXPECT_EQ(str(map_fs_to_utf8("/a/b.mp3")), "a/b.mp3");
}

TEST_F(mapper_test, missing_directories_only_warn)
{
	const guint handler =
	        g_log_set_handler("mapper", G_LOG_LEVEL_WARNING, collect_warning, nullptr);
	warnings.clear();
	const std::string file = music_dir + "/file";
	write_file("file", "x");
	mapper_init((music_dir + "/nothere").c_str(), file.c_str());
	// Removed before the assertions, because a failing ASSERT_EQ returns at once and would leave
	// the handler installed for later tests.
	g_log_remove_handler("mapper", handler);

	ASSERT_EQ(warnings.size(), 2u);
	EXPECT_EQ(warnings[0], "music directory is not a directory: \"" + music_dir + "/nothere\"");
	EXPECT_EQ(warnings[1], "playlist directory is not a directory: \"" + file + "\"");
	// The warnings do not reject the settings: both paths are stored and used for mapping, even
	// the one that is a regular file.
	EXPECT_TRUE(mapper_has_music_directory());
	EXPECT_EQ(str(map_spl_utf8_to_fs("p")), file + "/p.m3u");
}

TEST_F(mapper_test, names_convert_to_the_filesystem_charset)
{
	path_set_fs_charset("ISO-8859-1");
	EXPECT_STREQ(path_get_fs_charset(), "ISO-8859-1");

	// The two UTF-8 bytes c3 a9 become the single byte e9; the last check below turns e9 back into
	// c3 a9.
	EXPECT_EQ(str(map_uri_fs("caf\xc3\xa9.mp3")), music_dir + "/caf\xe9.mp3");
	EXPECT_EQ(str(map_directory_child_fs(root, "\xc3\xa9")), music_dir + "/\xe9");
	EXPECT_EQ(str(map_fs_to_utf8((music_dir + "/caf\xe9.mp3").c_str())), "caf\xc3\xa9.mp3");

	// The euro sign has no ISO-8859-1 byte: the name is used unconverted.
	EXPECT_EQ(str(utf8_to_fs_charset("\xe2\x82\xac")), "\xe2\x82\xac");

	// In UTF-8, bytes that are not UTF-8 make the name unusable.
	path_set_fs_charset("UTF-8");
	// The byte e9 opens a three-byte UTF-8 sequence, but the string ends there, so the result is
	// null and not a damaged name.
	EXPECT_EQ(fs_charset_to_utf8("caf\xe9"), nullptr);
	EXPECT_EQ(str(fs_charset_to_utf8("caf\xc3\xa9")), "caf\xc3\xa9");
}

TEST_F(mapper_test, charset_from_configuration)
{
	test::load_config("filesystem_charset \"ISO-8859-15\"\n");
	// Reads the charset from the loaded configuration, so load_config has to come first. It
	// replaces the UTF-8 set by the fixture.
	path_global_init();
	EXPECT_STREQ(path_get_fs_charset(), "ISO-8859-15");
}

TEST_F(mapper_test, invalid_charset_is_fatal)
{
	test::load_config("filesystem_charset \"NO-SUCH-CHARSET\"\n");
	// In the "threadsafe" style the child process runs the test again from its start, so it loads
	// this configuration itself before it dies.
	EXPECT_DEATH(path_global_init(), "invalid filesystem charset: NO-SUCH-CHARSET");
}

// The child drops the fixture's UTF-8 with path_global_finish before initialising again. It
// reports the charset on stderr, the stream EXPECT_EXIT matches, and its changed environment ends
// with it.
TEST_F(mapper_test, charset_defaults_to_latin1_when_glib_knows_none)
{
	// Runs in a child of its own, so that glib reads G_FILENAME_ENCODING afresh.
	EXPECT_EXIT(
	        {
		        setenv("G_FILENAME_ENCODING", ",", 1);
		        path_global_finish();
		        path_global_init();
		        fprintf(stderr, "charset=%s\n", path_get_fs_charset());
		        exit(0);
	        },
	        ::testing::ExitedWithCode(0),
	        "setting filesystem charset to ISO-8859-1(.|\n)*charset=ISO-8859-1\n");
}

} // namespace
} // namespace qlx
