// database_test.cpp — the daemon builds its database at start-up when the file is
// missing or broken, saves it, and loads it again on the next start.
#include "integration/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

using namespace qlx::test;

namespace {

// Checks that a daemon given an unreadable database file scans its music directory, saves the
// result on SIGTERM and loads it on the next start. One config and one database path serve both
// runs, so the second run depends on what the first left behind. Each run polls "stats" until the
// song count is right, then checks the listing and the refusal of paths that climb out of the
// music directory.
std::string fixture(const char *name)
{
	const char *dir = getenv("QLX_FIXTURES");
	return std::string(dir != nullptr ? dir : "") + "/" + name;
}

// "stats" until the database holds `songs` songs, or the time-out.
bool wait_for_songs(line_client &c, unsigned songs)
{
	// The trailing newline makes the count exact: "songs: 2" followed by a newline does not match
	// "songs: 20".
	const std::string want = "songs: " + std::to_string(songs) + "\n";
	for (int i = 0; i < 500; ++i) {
		const auto r = c.command("stats");
		if (r && r->find(want) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

} // namespace

TEST(daemon_database, broken_file_is_rebuilt_saved_and_loaded_again)
{
	daemon_process d;
	const std::string music = d.path("music");
	ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((music + "/album").c_str(), 0755), 0);
	ASSERT_TRUE(copy_file(fixture("flac/s24m.flac"), music + "/album/one.flac"));
	ASSERT_TRUE(copy_file(fixture("mp3/m48.mp3"), music + "/album/two.mp3"));
	// The update does not look inside archives.
	ASSERT_TRUE(copy_file(fixture("archive/song.flac.bz2"), music + "/album/three.flac.bz2"));

	const std::string db = d.write("database", "not a database\n");
	const auto conf = d.write_config("music_directory \"" + music + "\"\n" +
	                                 "db_file \"" + db + "\"\n");

	// Run 0 meets the broken text, run 1 the file saved by run 0. wait_exit() must end each run,
	// because start() refuses while a process is still held.
	for (int run = 0; run < 2; ++run) {
		SCOPED_TRACE(run == 0 ? "rebuilt" : "loaded");
		ASSERT_TRUE(d.start_with_config(conf));
		ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
		line_client c;
		ASSERT_TRUE(c.connect_tcp(d.port()));
		EXPECT_TRUE(wait_for_songs(c, 2)) << c.command("stats").value_or("") << d.err();
		const auto ls = c.command("lsinfo album");
		ASSERT_TRUE(ls);
		EXPECT_NE(ls->find("file: album/one.flac\n"), std::string::npos) << *ls;
		EXPECT_NE(ls->find("file: album/two.mp3\n"), std::string::npos) << *ls;
		EXPECT_EQ(ls->find("three.flac"), std::string::npos) << *ls;
		EXPECT_EQ(c.command("lsinfo ../.."), "ACK [50@0] {lsinfo} directory not found\n");
		EXPECT_EQ(c.command("update ../.."),
		          "ACK [2@0] {update} invalid path \"../..\": use a path relative to the "
		          "music directory, without \".\", \"..\" or empty components\n");

		ASSERT_TRUE(d.send_signal(SIGTERM));
		const auto r = d.wait_exit();
		EXPECT_TRUE(r.exited_with(0)) << r.err;
		// start() truncates the stderr log, so run 1 cannot see the message left by run 0.
		if (run == 0)
			EXPECT_NE(r.err.find("Failed to load database"), std::string::npos) << r.err;
		else
			EXPECT_EQ(r.err.find("Failed to load database"), std::string::npos) << r.err;
	}
}
