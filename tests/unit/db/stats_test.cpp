// stats_test.cpp — counting songs, distinct artists and albums and the play time.
#include "db/stats.h"

#include "client_capture.h"
#include "database_test_env.h"

#include <gtest/gtest.h>

#include <string>

#include <utime.h>

namespace qlx {
namespace {

class stats_test : public test::database_test {};

TEST_F(stats_test, counts_after_load)
{
	load_db_text(std::string(test::DB_HEADER) +
	             "directory: a\nbegin: a\nsongList begin\n"
	             "key: 1.mp3\nTime: 100\nArtist: X\nArtist: Y\nAlbum: P\nmtime: 1\n"
	             "key: 2.mp3\nTime: 0\nArtist: X\nAlbum: Q\nmtime: 1\n"
	             "key: 3.mp3\nAlbum: P\nmtime: 1\n"
	             "songList end\nend: a\n"
	             "songList begin\n"
	             "key: untagged.mp3\nmtime: 1\n"
	             "key: 5.mp3\nTime: 20\nArtist: Z\nmtime: 1\n"
	             "songList end\n");

	const struct stats &s = stats_get();
	EXPECT_EQ(s.songs, 5u);
	EXPECT_EQ(s.artists, 3u); // X, Y, Z: both artists of 1.mp3 count
	EXPECT_EQ(s.albums, 2u);
	EXPECT_EQ(s.db_playtime, 120); // 0 and unknown durations add nothing

	// The counts follow the tree only when asked to.
	{
		const auto lock = db_lock();
		songvec_add(&db_get_root()->songs, song_file_new("new.mp3", db_get_root()));
	}
	EXPECT_EQ(stats_get().songs, 5u);
	stats_update();
	EXPECT_EQ(stats_get().songs, 6u);
}

TEST_F(stats_test, print)
{
	load_db_text(std::string(test::DB_HEADER) +
	             "songList begin\nkey: a.mp3\nTime: 30\nArtist: X\nAlbum: A\nmtime: 1\n"
	             "songList end\n");

	// Read again from a file dated 2040: the time is told whole.
	struct utimbuf y2040 = {2208988800, 2208988800};
	ASSERT_EQ(utime(db_path.c_str(), &y2040), 0);
	db_finish();
	db_init(db_path.c_str());
	GError *error = nullptr;
	ASSERT_TRUE(db_load(&error));

	db_hooks hooks;
	hooks.total_play_time = [] { return 12.6; };
	db_set_hooks(hooks);

	test::client_capture out;
	stats_print(out.get());
	const std::string text = out.take();

	const std::string expected_start = "artists: 1\nalbums: 1\nsongs: 1\nuptime: ";
	EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
	const std::string expected_end = "\nplaytime: 13\ndb_playtime: 30\ndb_update: 2208988800\n";
	ASSERT_GE(text.size(), expected_end.size());
	EXPECT_EQ(text.substr(text.size() - expected_end.size()), expected_end);
}

TEST_F(stats_test, disabled_database_counts_nothing)
{
	db_init(nullptr);
	stats_update();
	EXPECT_EQ(stats_get().songs, 0u);
	EXPECT_EQ(stats_get().db_playtime, 0);

	test::client_capture out;
	stats_print(out.get());
	EXPECT_NE(out.take().find("playtime: 0\ndb_playtime: 0\ndb_update: 0\n"),
	          std::string::npos);
}

} // namespace
} // namespace qlx
