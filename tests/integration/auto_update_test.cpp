// auto_update_test.cpp — with "auto_update" the daemon notices changes in the music
// directory and updates the database by itself: each change ends with the database a
// full rescan would give and an idle "database" event.
#include "integration/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace qlx::test;
namespace fs = std::filesystem;

namespace {

// Starts a real daemon on a temporary music tree, changes that tree behind its back and checks
// over the text protocol that the database followed. The helpers build small albums, poll until
// the update jobs have settled and compare the listing with the one a full rescan gives. A test
// fills the directory, starts the daemon, subscribes a second connection to the database event
// where it needs one, and only then touches the disk. The later tests bound the number of jobs and
// count the kernel's inotify watches.
std::string fixture(const char *name)
{
	const char *dir = getenv("QLX_FIXTURES");
	return std::string(dir != nullptr ? dir : "") + "/" + name;
}

const std::string mp3 = fixture("mp3/front_tag.mp3");
const std::string flac = fixture("flac/s24m.flac");

// Polls every 20 ms until fn holds or the time is up. The last call after the loop catches a
// condition that became true during the final sleep.
bool eventually(const std::function<bool()> &fn, milliseconds timeout = default_timeout)
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < end) {
		if (fn())
			return true;
		std::this_thread::sleep_for(milliseconds(20));
	}
	return fn();
}

// A missing reply becomes a visible text, so a comparison fails with a readable message instead of
// reading an empty optional.
std::string answer(line_client &c, std::string_view command)
{
	return c.command(command).value_or("(no answer)");
}

bool contains(const std::string &text, std::string_view part)
{
	return text.find(part) != std::string::npos;
}

// Waits until no job runs any more, then one more settling time for jobs still to come.
void wait_idle_update(line_client &c)
{
	// quiet counts successive polls without a running job, and a running job sets it back to 0.
	// Two quiet polls of 800 ms are needed, so the wait lasts at least 1.6 seconds.
	for (int quiet = 0; quiet < 2;) {
		std::this_thread::sleep_for(milliseconds(800));
		quiet = contains(answer(c, "status"), "updating_db:") ? 0 : quiet + 1;
	}
}

// The database after a full rescan of the same tree, which must not differ.
void expect_same_as_rescan(line_client &c)
{
	// The listing has to be taken before the rescan starts, as the rescan would repair whatever
	// the automatic update had missed.
	const std::string before = answer(c, "listallinfo");
	const auto id = parse(answer(c, "rescan"))["updating_db"];
	ASSERT_FALSE(id.empty());
	ASSERT_TRUE(eventually([&] { return !contains(answer(c, "status"), "updating_db:"); }));
	EXPECT_EQ(answer(c, "listallinfo"), before);
}

// The order of the members matters: music is built from d, so d comes first, and on destruction
// the connection c goes before the daemon it talks to.
struct music_daemon {
	daemon_process d;
	std::string music = d.path("music");
	line_client c;

	explicit music_daemon(const std::function<void(const std::string &)> &fill,
	                      const std::string &settings = "auto_update \"yes\"\n")
	{
		// The tree is filled before the daemon runs, so its content belongs to the starting state
		// and not to the changes under test.
		fs::create_directory(music);
		fill(music);
		conf = d.write_config("music_directory \"" + music + "\"\n" + "db_file \"" +
		                      d.path("db") + "\"\n" + settings);
	}

	// Gives false at the first step that fails. On success the start-up jobs have settled, so an
	// event seen later comes from the test's own change.
	bool start()
	{
		if (!d.start_with_config(conf) || !d.wait_for_tcp(d.port()) ||
		    !c.connect_tcp(d.port()))
			return false;
		wait_idle_update(c);
		return true;
	}

	std::string conf;
};

// Missing parent directories are created too, so a path such as "new/cd1" works in an empty tree.
void album(const std::string &dir)
{
	fs::create_directories(dir);
	copy_file(mp3, dir + "/one.mp3");
	copy_file(flac, dir + "/two.flac");
}

// One change to the tree, with the substrings that "listall" must and must not contain afterwards.
// read_once names a song whose log lines are checked as well.
struct change_case {
	const char *name;
	std::function<void(const std::string &music)> change;
	std::vector<const char *> present, absent; // in "listall"
	const char *read_once = nullptr;            // added, never re-read
};

// The kernel's watches of the daemon's inotify descriptors.
int inotify_watches(pid_t pid)
{
	// Linux names the link of such a descriptor "anon_inode:inotify", and its fdinfo file holds
	// one "inotify wd:" line per watch, so counting these lines counts the watches.
	int watches = 0;
	const std::string proc = "/proc/" + std::to_string(pid);
	for (const auto &e : fs::directory_iterator(proc + "/fd")) {
		// A descriptor may be closed between the listing and this call. With the error code the
		// path then comes back empty and is skipped; without it an exception would end the test.
		std::error_code ec;
		if (!contains(fs::read_symlink(e.path(), ec).string(), "inotify"))
			continue;
		const std::string info = read_file(proc + "/fdinfo/" + e.path().filename().string());
		for (size_t at = 0; (at = info.find("inotify wd:", at)) != std::string::npos; ++at)
			++watches;
	}
	return watches;
}

} // namespace

TEST(auto_update, changes_on_disk_reach_the_database)
{
	const change_case cases[] = {
	        {"album copied in",
	         [](const std::string &m) { album(m + "/new/cd1"); },
	         {"file: new/cd1/one.mp3", "file: new/cd1/two.flac"},
	         {}},
	        {"file written slowly in pieces",
	         [](const std::string &m) {
		         const std::string data = read_file(flac);
		         FILE *f = fopen((m + "/old/slow.flac").c_str(), "w");
		         // Rounding up gives at most four pieces: 1000 bytes are written as 251, 251, 251
		         // and 247. Each is flushed and followed by a pause, so the file stays open and
		         // incomplete for over a second.
		         const size_t piece = data.size() / 4 + 1;
		         for (size_t off = 0; off < data.size(); off += piece) {
			         fwrite(data.data() + off, 1, std::min(piece, data.size() - off), f);
			         fflush(f);
			         std::this_thread::sleep_for(milliseconds(400));
		         }
		         fclose(f);
	         },
	         {"file: old/slow.flac"},
	         {},
	         "old/slow.flac"},
	        {"file renamed",
	         [](const std::string &m) { fs::rename(m + "/old/one.mp3", m + "/old/uno.mp3"); },
	         {"file: old/uno.mp3", "file: old/two.flac"},
	         {"file: old/one.mp3"}},
	        {"directory renamed",
	         [](const std::string &m) { fs::rename(m + "/old", m + "/renamed"); },
	         {"file: renamed/one.mp3", "file: renamed/two.flac"},
	         {"directory: old\n"}},
	        {"symbolic link created",
	         [](const std::string &m) {
		         // The target lies beside the music directory, and it is filled before the link
		         // appears, so the link leads to a complete album from the start.
		         album(m + "/../outside");
		         fs::create_directory_symlink(m + "/../outside", m + "/link");
	         },
	         {"file: link/one.mp3", "file: old/one.mp3"},
	         {}},
	        {"directory deleted",
	         [](const std::string &m) { fs::remove_all(m + "/old"); },
	         {},
	         {"old"}},
	};

	for (const auto &t : cases) {
		SCOPED_TRACE(t.name);
		// Each case gets its own daemon and tree, so no change can affect the next one. The
		// verbose level is needed for the log lines that read_once looks for.
		music_daemon m([](const std::string &music) { album(music + "/old"); },
		               "auto_update \"yes\"\nlog_level \"verbose\"\n");
		ASSERT_TRUE(m.start()) << m.d.err();
		ASSERT_TRUE(contains(answer(m.c, "listall"), "file: old/one.mp3"));

		line_client idle;
		ASSERT_TRUE(idle.connect_tcp(m.d.port()));
		// The subscription needs its own connection, because m.c has to go on answering commands
		// while this one waits.
		ASSERT_TRUE(idle.send_raw("idle database\n"));

		t.change(m.music);
		EXPECT_EQ(idle.read_response(), "changed: database\nOK\n");
		wait_idle_update(m.c);

		const std::string all = answer(m.c, "listall");
		for (const char *p : t.present)
			EXPECT_TRUE(contains(all, p)) << p << " in\n" << all;
		for (const char *a : t.absent)
			EXPECT_FALSE(contains(all, a)) << a << " in\n" << all;
		// A file written in pieces must be read once, after it is complete. An "updating" line
		// would mean that an unfinished version had been added first.
		if (t.read_once != nullptr) {
			EXPECT_TRUE(contains(m.d.err(), std::string("added ") + t.read_once));
			EXPECT_FALSE(contains(m.d.err(), std::string("updating ") + t.read_once));
		}
		expect_same_as_rescan(m.c);
	}
}

TEST(auto_update, link_deleted_and_directory_of_the_playing_song_deleted)
{
	music_daemon m([](const std::string &music) {
		album(music + "/gone");
		album(music + "/kept");
		album(music + "/../outside");
		fs::create_directory_symlink(music + "/../outside", music + "/link");
	});
	ASSERT_TRUE(m.start()) << m.d.err();
	ASSERT_TRUE(contains(answer(m.c, "listall"), "file: link/one.mp3"));

	// The song to keep stands between two that will vanish, and the one at position 0 is playing,
	// so removal is tried on the current song and on both sides of a survivor.
	EXPECT_EQ(answer(m.c, "add gone/one.mp3"), "OK\n");
	EXPECT_EQ(answer(m.c, "add kept/one.mp3"), "OK\n");
	EXPECT_EQ(answer(m.c, "add gone/two.flac"), "OK\n");
	EXPECT_EQ(answer(m.c, "play 0"), "OK\n");

	line_client idle;
	ASSERT_TRUE(idle.connect_tcp(m.d.port()));
	ASSERT_TRUE(idle.send_raw("idle database\n"));

	// This removes the link itself and leaves the album it points to on disk.
	fs::remove(m.music + "/link");
	fs::remove_all(m.music + "/gone");
	EXPECT_EQ(idle.read_response(), "changed: database\nOK\n");
	wait_idle_update(m.c);

	const std::string all = answer(m.c, "listall");
	EXPECT_FALSE(contains(all, "link")) << all;
	EXPECT_FALSE(contains(all, "gone")) << all;
	const std::string queue = answer(m.c, "playlistinfo");
	EXPECT_FALSE(contains(queue, "gone/")) << queue;
	EXPECT_TRUE(contains(queue, "file: kept/one.mp3")) << queue;
	expect_same_as_rescan(m.c);
}

TEST(auto_update, burst_of_files_becomes_a_handful_of_jobs)
{
	music_daemon m([](const std::string &) {});
	ASSERT_TRUE(m.start()) << m.d.err();
	// Job ids serve as a counter: both explicit updates take an id, and those in between belong to
	// automatic jobs. With 5 first and 9 at the end, 9 - 5 - 1 = 3 jobs ran.
	const int first = std::stoi(parse(answer(m.c, "update"))["updating_db"]);
	wait_idle_update(m.c);

	for (int a = 0; a < 20; ++a) {
		const std::string dir = m.music + "/burst/album" + std::to_string(a);
		fs::create_directories(dir);
		for (int t = 0; t < 50; ++t)
			ASSERT_TRUE(copy_file(mp3, dir + "/" + std::to_string(t) + ".mp3"));
	}

	// 20 albums of 50 songs make the 1000 expected here.
	ASSERT_TRUE(eventually([&] { return contains(answer(m.c, "stats"), "songs: 1000\n"); },
	                       milliseconds(30000)))
	        << answer(m.c, "stats");
	wait_idle_update(m.c);

	const int next = std::stoi(parse(answer(m.c, "update"))["updating_db"]);
	const int jobs = next - first - 1;
	EXPECT_GE(jobs, 1);
	EXPECT_LE(jobs, 8);
}

TEST(auto_update, watch_limit_falls_back_to_rescanning_modification_times)
{
	music_daemon m(
	        [](const std::string &music) {
		        for (const char *d : {"a", "b", "c"})
			        album(music + "/" + d);
	        },
	        "auto_update \"yes\"\nauto_update_interval \"1\"\n");
	// The root and "a" get watches, "b" and "c" do not.
	m.d.set_env("QLX_AUTO_UPDATE_MAX_WATCHES", "2");
	ASSERT_TRUE(m.start()) << m.d.err();
	// Root, "a", "b" and "c" are four directories; with two watches allowed, two are left over.
	EXPECT_TRUE(m.d.wait_for_err("2 directories are not watched")) << m.d.err();

	// "a" has a watch, while a new song in "c" can only be found by the periodic check, set to an
	// interval of 1.
	for (const char *d : {"a", "c"}) {
		SCOPED_TRACE(d);
		const std::string song = std::string(d) + "/three.mp3";
		ASSERT_TRUE(copy_file(mp3, m.music + "/" + song));
		EXPECT_TRUE(eventually(
		        [&] { return contains(answer(m.c, "listall"), "file: " + song); }));
	}
	wait_idle_update(m.c);
	expect_same_as_rescan(m.c);

	const std::string err = m.d.err();
	// The first and the last occurrence coincide, so the message is logged at most once, however
	// many directories are over the limit.
	EXPECT_EQ(err.find("watch limit"), err.rfind("watch limit")) << err;
}

TEST(auto_update, watches_follow_the_depth_and_the_link_settings)
{
	// The depth counts levels below the root: 1 leaves the root, a and o, and 0 the root alone.
	// Without outside links o and o/sub drop out of the six, which leaves four.
	const struct {
		const char *settings;
		int watches;
	} cases[] = {
	        // the root, a, a/b, a/b/c, and through the outside link o and o/sub
	        {"", 6},
	        {"auto_update_depth \"1\"\n", 3},
	        {"auto_update_depth \"0\"\n", 1},
	        {"follow_outside_symlinks \"no\"\n", 4},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.settings);
		// Declared before the daemon, so the link's target outlives the process watching it.
		temp_dir outside;
		album(outside / "sub");
		copy_file(mp3, outside / "top.mp3");
		music_daemon m(
		        [&](const std::string &music) {
			        album(music + "/a/b/c");
			        fs::create_directory_symlink(outside.path(), music + "/o");
		        },
		        std::string("auto_update \"yes\"\n") + t.settings);
		ASSERT_TRUE(m.start()) << m.d.err();
		EXPECT_EQ(inotify_watches(m.d.pid()), t.watches) << answer(m.c, "listall");
	}
}

TEST(auto_update, off_means_no_watch_and_no_job)
{
	music_daemon m([](const std::string &music) { album(music + "/a"); }, "");
	ASSERT_TRUE(m.start()) << m.d.err();
	EXPECT_EQ(inotify_watches(m.d.pid()), 0);

	const std::string before = answer(m.c, "listall");
	album(m.music + "/b");
	// Nothing signals that no job will come, so the test has to wait a fixed time before it looks.
	std::this_thread::sleep_for(milliseconds(2500));
	EXPECT_FALSE(contains(answer(m.c, "status"), "updating_db:"));
	EXPECT_EQ(answer(m.c, "listall"), before);
}
