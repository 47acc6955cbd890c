// update_test.cpp — update jobs over a temporary music directory: new, changed and
// vanished files and directories, deep paths, symbolic links, recursion, containers,
// the job queue and its ids, removal through the main thread, and shutdown.
#include "db/update.h"

#include "client_capture.h"
#include "database_test_env.h"
#include "decoder/decoder_api.h"
#include "decoder/decoder_list.h"
#include "protocol/command.h"
#include "protocol/database_commands.h"
#include "skip_missing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

namespace qlx {
namespace {

// Fake plug-ins. "fk" files hold their title (a title "bad" reads no tag); reading can
// be held at a gate so that a job stays running. "ct" files hold the number of their
// virtual tracks.
std::atomic<unsigned> tag_reads;
std::atomic<unsigned> container_scans;

std::mutex gate_mutex;
std::condition_variable gate_cond;
int gate_passes = -1;     // readers still let through; -1: all. Guarded by gate_mutex
unsigned waiting_at_gate; // guarded by gate_mutex

// Read with plain system calls, which the build gives a 64-bit time_t: glib's file
// reading may have a 32-bit one, which fails for files dated after 2038. nullopt when the
// file cannot be read.
std::optional<std::string> file_text(const char *path)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return std::nullopt;
	std::string text;
	char buffer[256];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof(buffer))) > 0)
		text.append(buffer, size_t(n));
	close(fd);
	if (n < 0)
		return std::nullopt;
	return text;
}

void pass_gate()
{
	std::unique_lock lock(gate_mutex);
	++waiting_at_gate;
	gate_cond.notify_all();
	gate_cond.wait(lock, [] { return gate_passes != 0; });
	if (gate_passes > 0)
		--gate_passes;
	--waiting_at_gate;
}

struct tag *fake_tag_dup(const char *path)
{
	++tag_reads;
	pass_gate();

	const auto text = file_text(path);
	if (!text || *text == "bad")
		return nullptr;

	struct tag *tag = tag_new();
	tag->time = 10;
	tag_add_item(tag, TAG_ITEM_TITLE, text->c_str());
	return tag;
}

char *container_scan(const char *path, unsigned tnum)
{
	++container_scans;
	const unsigned tracks = unsigned(atoi(file_text(path).value_or("").c_str()));
	return tnum <= tracks ? g_strdup_printf("track_%u.ct", tnum) : nullptr;
}

struct tag *container_tag_dup(const char *path)
{
	struct tag *tag = tag_new();
	const char *slash = strrchr(path, '/');
	const std::string parent(path, slash);
	// A virtual track is named after itself; a plain file is "plain".
	tag_add_item(tag, TAG_ITEM_TITLE,
	             g_str_has_suffix(parent.c_str(), ".ct") ? slash + 1 : "plain");
	return tag;
}

const char *const fake_suffixes[] = {"fk", nullptr};
const char *const container_suffixes[] = {"ct", nullptr};
const decoder_plugin fake_plugin = {
        .name = "fake", .tag_dup = fake_tag_dup, .suffixes = fake_suffixes};
const decoder_plugin container_plugin = {.name = "container",
                                         .tag_dup = container_tag_dup,
                                         .container_scan = container_scan,
                                         .suffixes = container_suffixes};
const decoder_plugin *const fake_plugins[] = {&fake_plugin, &container_plugin, nullptr};

// What the removal hook saw.
std::vector<std::string> deleted_uris;
std::vector<bool> deleted_while_out_of_tree;
unsigned database_changes;

void record_deleted(song *song)
{
	const unique_gchar uri(song_get_uri(song));
	deleted_uris.emplace_back(uri.get());
	const auto lock = db_lock();
	deleted_while_out_of_tree.push_back(db_get_song(uri.get()) == nullptr);
}

class update_test : public test::database_test {
protected:
	void SetUp() override
	{
		database_test::SetUp();
		make_music_dir();
		decoder_plugin_replace_list(fake_plugins);
		decoder_plugin_init_all();
		db_init(db_path.c_str());

		tag_reads = 0;
		container_scans = 0;
		gate_passes = -1;
		waiting_at_gate = 0;
		deleted_uris.clear();
		deleted_while_out_of_tree.clear();
		database_changes = 0;

		db_hooks hooks;
		hooks.song_deleted = record_deleted;
		hooks.database_changed = [] { ++database_changes; };
		db_set_hooks(hooks);
	}

	void TearDown() override
	{
		open_gate();
		database_test::TearDown();
		decoder_plugin_replace_list(nullptr);
	}

	// Reads the walker's settings from `config` and registers the events.
	void start(const std::string &config = "")
	{
		if (!config.empty())
			test::load_config(config);
		start_update();
	}

	static void set_gate(int passes)
	{
		{
			const std::lock_guard lock(gate_mutex);
			gate_passes = passes;
		}
		gate_cond.notify_all();
	}

	static void close_gate() { set_gate(0); }
	static void open_gate() { set_gate(-1); }

	static unsigned readers_at_gate()
	{
		const std::lock_guard lock(gate_mutex);
		return waiting_at_gate;
	}

	// A reader waits and no pass is left for it.
	static bool reader_held()
	{
		const std::lock_guard lock(gate_mutex);
		return waiting_at_gate > 0 && gate_passes == 0;
	}

	static bool wait_at_gate()
	{
		std::unique_lock lock(gate_mutex);
		return gate_cond.wait_for(lock, std::chrono::seconds(30),
		                          [] { return waiting_at_gate > 0; });
	}

	void set_mtime(const std::string &relative, time_t mtime)
	{
		const std::string path = music_dir + "/" + relative;
		struct utimbuf times = {mtime, mtime};
		ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
	}

	void symlink_in(const std::string &relative, const std::string &target)
	{
		const std::string path = music_dir + "/" + relative;
		ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
	}

	static std::string title_of(const char *uri)
	{
		const auto lock = db_lock();
		const song *s = db_get_song(uri);
		if (s == nullptr || s->tag == nullptr)
			return "(none)";
		const char *title = tag_get_value(s->tag, TAG_ITEM_TITLE);
		return title != nullptr ? title : "(untitled)";
	}

	static bool has_song(const char *uri)
	{
		const auto lock = db_lock();
		return db_get_song(uri) != nullptr;
	}

	static bool has_directory(const char *uri)
	{
		const auto lock = db_lock();
		return db_get_directory(uri) != nullptr;
	}

	// Every song URI in the tree, in walk order.
	static std::vector<std::string> all_songs()
	{
		std::vector<std::string> uris;
		const auto lock = db_lock();
		db_walk(
		        nullptr,
		        [](song *s, void *data) {
			        static_cast<std::vector<std::string> *>(data)->emplace_back(
			                unique_gchar(song_get_uri(s)).get());
			        return 0;
		        },
		        nullptr, &uris);
		std::sort(uris.begin(), uris.end());
		return uris;
	}
};

using uris = std::vector<std::string>;

TEST_F(update_test, new_changed_and_vanished_files)
{
	start();
	write_file("a.fk", "A");
	write_file("sub/b.fk", "B");
	write_file("sub/deeper/c.fk", "C");
	write_file("notes.txt", "not music");
	write_file("broken.fk", "bad");
	for (const char *f : {"a.fk", "sub/b.fk", "sub/deeper/c.fk"})
		set_mtime(f, 1000000);

	test::log_messages log;
	run_update();
	EXPECT_EQ(all_songs(), (uris{"a.fk", "sub/b.fk", "sub/deeper/c.fk"}));
	EXPECT_EQ(title_of("sub/b.fk"), "B");
	EXPECT_TRUE(log.contains("added sub/b.fk"));
	EXPECT_EQ(take_idle_flags(), IDLE_UPDATE | IDLE_DATABASE);
	EXPECT_EQ(database_changes, 1u);
	EXPECT_NE(test::read_text(db_path).find("key: c.fk\n"), std::string::npos);
	EXPECT_EQ(tag_reads, 4u);

	// Nothing changed: nothing is read, and the file is not rewritten.
	struct utimbuf old_times = {1000, 1000};
	ASSERT_EQ(utime(db_path.c_str(), &old_times), 0);
	run_update();
	EXPECT_EQ(tag_reads, 5u); // only the file that failed before
	EXPECT_EQ(take_idle_flags(), IDLE_UPDATE);
	EXPECT_EQ(database_changes, 1u);
	struct stat st;
	ASSERT_EQ(stat(db_path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mtime, 1000);

	// A changed file is read again; "rescan" reads every file.
	write_file("a.fk", "A2");
	set_mtime("a.fk", 2000000);
	run_update();
	EXPECT_EQ(title_of("a.fk"), "A2");
	EXPECT_EQ(tag_reads, 7u);
	run_update(nullptr, true);
	EXPECT_EQ(tag_reads, 11u);

	// A song that no longer reads is removed.
	write_file("a.fk", "bad");
	set_mtime("a.fk", 3000000);
	run_update();
	EXPECT_FALSE(has_song("a.fk"));

	// Vanished files and directories go, through the main thread first.
	ASSERT_EQ(unlink((music_dir + "/sub/b.fk").c_str()), 0);
	ASSERT_EQ(unlink((music_dir + "/sub/deeper/c.fk").c_str()), 0);
	ASSERT_EQ(rmdir((music_dir + "/sub/deeper").c_str()), 0);
	test::log_messages log2;
	run_update();
	EXPECT_EQ(all_songs(), uris{});
	EXPECT_FALSE(has_directory("sub/deeper"));
	EXPECT_TRUE(log2.contains("removing directory: sub/deeper"));
	EXPECT_EQ(deleted_uris, (uris{"a.fk", "sub/deeper/c.fk", "sub/b.fk"}));
	EXPECT_EQ(deleted_while_out_of_tree, (std::vector<bool>{true, true, true}));

	// The empty directory left behind is dropped when the database is saved.
	EXPECT_EQ(test::read_text(db_path).find("begin: sub"), std::string::npos);
}

TEST_F(update_test, path_update_creates_parents_and_touches_only_that_path)
{
	start();
	write_file("x/y/z/s.fk", "S");
	write_file("x/other.fk", "O");
	write_file("x/y/z/sibling.fk", "T");

	run_update("x/y/z/s.fk");
	EXPECT_EQ(all_songs(), uris{"x/y/z/s.fk"});
	EXPECT_TRUE(has_directory("x/y/z"));

	run_update("x/y");
	EXPECT_EQ(all_songs(), (uris{"x/y/z/s.fk", "x/y/z/sibling.fk"}));

	// A path that is not there changes nothing; one that vanished is removed.
	run_update("nowhere/at/all.fk");
	EXPECT_FALSE(has_directory("nowhere"));
	ASSERT_EQ(unlink((music_dir + "/x/y/z/s.fk").c_str()), 0);
	run_update("x/y/z/s.fk");
	EXPECT_EQ(all_songs(), uris{"x/y/z/sibling.fk"});
	EXPECT_EQ(deleted_uris, uris{"x/y/z/s.fk"});
}

TEST_F(update_test, command_answers_with_the_job_id)
{
	start();
	write_file("d/a.fk", "A");
	test::client_capture out;
	const command entry = {"update", 0, 0, 1, handle_update};
	char update[] = "update";
	char path[] = "d";
	char *argv[] = {update, path};

	ASSERT_TRUE(command_check_request(out.get(), entry, 1));
	EXPECT_EQ(handle_update(out.get(), 2, argv), COMMAND_RETURN_OK);
	EXPECT_EQ(out.take(), "updating_db: 1\n");
	ASSERT_TRUE(test::pump_until([] { return isUpdatingDB() == 0; }));
	EXPECT_TRUE(has_song("d/a.fk"));

	// The walk never sees a path that leaves the music directory.
	char outside[] = "../..";
	char *bad_argv[] = {update, outside};
	ASSERT_TRUE(command_check_request(out.get(), entry, 1));
	EXPECT_EQ(handle_update(out.get(), 2, bad_argv), COMMAND_RETURN_ERROR);
	EXPECT_EQ(isUpdatingDB(), 0u);
}

TEST_F(update_test, no_job_without_music_directory)
{
	start();
	mapper_finish();
	EXPECT_EQ(update_enqueue(nullptr, false), 0u);
	EXPECT_EQ(isUpdatingDB(), 0u);
}

TEST_F(update_test, queue_holds_32_jobs_and_runs_them_in_order)
{
	start();
	write_file("a.fk", "A");
	close_gate();

	test::log_messages log;
	EXPECT_EQ(update_enqueue(nullptr, false), 1u);
	ASSERT_TRUE(wait_at_gate());
	EXPECT_EQ(isUpdatingDB(), 1u);

	// Two whole-database updates, a rescan, then more until the queue is full.
	EXPECT_EQ(update_enqueue(nullptr, false), 2u);
	EXPECT_EQ(update_enqueue(nullptr, false), 3u);
	EXPECT_EQ(update_enqueue("", true), 4u);
	for (unsigned id = 5; id <= 33; ++id)
		EXPECT_EQ(update_enqueue("a.fk", false), id);
	EXPECT_EQ(update_enqueue(nullptr, false), 0u);
	EXPECT_EQ(update_enqueue(nullptr, true), 0u);

	open_gate();
	ASSERT_TRUE(test::pump_until([] { return isUpdatingDB() == 0; }));
	for (unsigned id = 1; id <= 33; ++id)
		EXPECT_TRUE(log.contains("spawned thread for update job id " + std::to_string(id)))
		        << id;
	// The first job read the file, the queued rescan read it again, the rest did not.
	EXPECT_EQ(tag_reads, 2u);
	EXPECT_EQ(update_enqueue(nullptr, false), 34u);
	ASSERT_TRUE(test::pump_until([] { return isUpdatingDB() == 0; }));
}

TEST_F(update_test, job_ids_wrap_after_32768)
{
	start();
	write_file("a.fk", "A");
	update_set_last_job_id(UPDATE_JOB_ID_MAX - 2);
	close_gate();

	EXPECT_EQ(update_enqueue(nullptr, false), 32767u);
	ASSERT_TRUE(wait_at_gate());
	EXPECT_EQ(update_enqueue(nullptr, true), 32768u);
	EXPECT_EQ(update_enqueue(nullptr, true), 1u);

	// One reader at a time: each queued rescan starts and stops at the gate.
	set_gate(1);
	ASSERT_TRUE(test::pump_until(reader_held));
	EXPECT_EQ(isUpdatingDB(), 32768u);
	set_gate(1);
	ASSERT_TRUE(test::pump_until([] { return isUpdatingDB() == 1u && reader_held(); }));
	open_gate();
	ASSERT_TRUE(test::pump_until([] { return isUpdatingDB() == 0; }));
	EXPECT_EQ(tag_reads, 3u);
}

TEST_F(update_test, containers_become_directories_of_tracks)
{
	start();
	write_file("album.ct", "3");
	write_file("none.ct", "0");
	set_mtime("album.ct", 1000000);

	run_update();
	EXPECT_EQ(all_songs(), (uris{"album.ct/track_1.ct", "album.ct/track_2.ct",
	                             "album.ct/track_3.ct", "none.ct"}));
	EXPECT_EQ(title_of("album.ct/track_2.ct"), "track_2.ct");
	EXPECT_EQ(title_of("none.ct"), "plain");
	{
		const auto lock = db_lock();
		const directory *album = db_get_directory("album.ct");
		ASSERT_NE(album, nullptr);
		EXPECT_EQ(album->device, DEVICE_CONTAINER);
		EXPECT_EQ(album->mtime, 1000000);
	}

	// Unchanged: not scanned again.
	const unsigned scans = container_scans;
	run_update();
	EXPECT_EQ(container_scans, scans);
	EXPECT_EQ(all_songs().size(), 4u);

	// Changed: the old pseudo-directory goes, the new one has two tracks.
	write_file("album.ct", "2");
	set_mtime("album.ct", 2000000);
	test::log_messages log;
	run_update();
	EXPECT_TRUE(log.contains("removing container file: " + music_dir + "/album.ct"));
	EXPECT_EQ(all_songs(), (uris{"album.ct/track_1.ct", "album.ct/track_2.ct", "none.ct"}));
	EXPECT_EQ(deleted_uris,
	          (uris{"album.ct/track_3.ct", "album.ct/track_2.ct", "album.ct/track_1.ct"}));

	// After a restart the pseudo-directory is a plain one: the first update replaces
	// it by a fresh scan.
	db_finish();
	db_init(db_path.c_str());
	GError *error = nullptr;
	ASSERT_TRUE(db_load(&error));
	{
		const auto lock = db_lock();
		EXPECT_EQ(db_get_directory("album.ct")->device, 0u);
	}
	test::log_messages log2;
	const unsigned scans_before_restart_update = container_scans;
	run_update();
	EXPECT_TRUE(log2.contains("removing directory: album.ct"));
	EXPECT_GT(container_scans, scans_before_restart_update);
	EXPECT_EQ(all_songs(), (uris{"album.ct/track_1.ct", "album.ct/track_2.ct", "none.ct"}));
	const auto lock = db_lock();
	EXPECT_EQ(db_get_directory("album.ct")->device, DEVICE_CONTAINER);
}

// A running job at shutdown: it may be waiting for the main loop to take a vanished
// song, which the main loop will never do again. db_finish must stop it and free
// everything.
TEST_F(update_test, shutdown_stops_a_job_waiting_for_the_main_loop)
{
	start();
	write_file("a.fk", "A");
	write_file("b.fk", "B");
	run_update();
	ASSERT_EQ(unlink((music_dir + "/a.fk").c_str()), 0);
	ASSERT_EQ(unlink((music_dir + "/b.fk").c_str()), 0);

	EXPECT_NE(update_enqueue(nullptr, false), 0u);
	// Without pumping, the walk stops in the removal of the first song.
	for (int i = 0; i < 30000 && has_song("a.fk") && has_song("b.fk"); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_FALSE(has_song("a.fk") && has_song("b.fk"));

	db_finish();
	EXPECT_EQ(isUpdatingDB(), 0u);
	EXPECT_TRUE(deleted_uris.empty());

	// The events the job posted find nothing left to do.
	while (g_main_context_iteration(nullptr, false)) {
	}
}

struct link_case {
	const char *name;
	bool inside;
	bool outside;
};

void PrintTo(const link_case &c, std::ostream *os)
{
	*os << c.name;
}

class update_links : public update_test, public ::testing::WithParamInterface<link_case> {};

// Links in p/q, two levels below the root, with each combination of the settings. The
// inside links lead to files (a link to a directory of the tree never makes a second
// copy of it); each outside link leads to a directory of its own.
TEST_P(update_links, follows_links_by_settings)
{
	const link_case &c = GetParam();
	start(std::string("follow_inside_symlinks \"") + (c.inside ? "yes" : "no") +
	      "\"\nfollow_outside_symlinks \"" + (c.outside ? "yes" : "no") + "\"\n");

	const unique_gchar outside(g_dir_make_tmp("qlx-outside-XXXXXX", nullptr));
	ASSERT_NE(outside, nullptr);
	const std::string outside_dir = outside.get();
	const unique_gchar outside_name(g_path_get_basename(outside_dir.c_str()));
	for (const char *d : {"one", "two", "three"}) {
		ASSERT_EQ(mkdir((outside_dir + "/" + d).c_str(), 0700), 0);
		test::write_text(outside_dir + "/" + d + "/o.fk", "O");
	}

	write_file("p/q/sub/in.fk", "I");
	write_file("p/r/r.fk", "R");
	symlink_in("p/q/dot.fk", "./sub/in.fk");
	symlink_in("p/q/up.fk", "../r/r.fk");
	symlink_in("p/q/dotsub", "./sub");
	symlink_in("p/q/upr", "../r");
	symlink_in("p/q/abs", outside_dir + "/one");
	symlink_in("p/q/up3", std::string("../../../") + outside_name.get() + "/two");
	symlink_in("p/q/sneaky", std::string("sub/../../../../") + outside_name.get() + "/three");
	symlink_in("p/loop", "..");
	symlink_in("p/q/dangling", "./nothing.fk");
	if (!c.outside) // with outside links followed this would walk the temporary directory
		symlink_in("parent", "..");

	test::log_messages log;
	run_update();

	uris expected{"p/q/sub/in.fk", "p/r/r.fk"};
	if (c.inside)
		expected.insert(expected.end(), {"p/q/dot.fk", "p/q/up.fk"});
	if (c.outside)
		expected.insert(expected.end(),
		                {"p/q/abs/o.fk", "p/q/sneaky/o.fk", "p/q/up3/o.fk"});
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(all_songs(), expected);
	if (c.inside) {
		EXPECT_EQ(title_of("p/q/up.fk"), "R");
		EXPECT_TRUE(log.contains("Skipping p/q/dotsub: it leads to a directory already "
		                         "walked as \"p/q/sub\""));
	}

	// p/loop leads back to the root: never a directory of the tree.
	EXPECT_FALSE(has_directory("p/loop"));
	EXPECT_FALSE(has_directory("parent"));
	if (c.inside) {
		EXPECT_TRUE(log.contains("recursive directory found"));
	}

	test::remove_tree(outside_dir);
}

INSTANTIATE_TEST_SUITE_P(settings, update_links,
                         ::testing::Values(link_case{"both", true, true},
                                           link_case{"inside_only", true, false},
                                           link_case{"outside_only", false, true},
                                           link_case{"neither", false, false}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Naming a link directly obeys the settings too.
TEST_F(update_test, path_through_an_outside_link_obeys_the_settings)
{
	start("follow_outside_symlinks \"no\"\n");
	const unique_gchar outside(g_dir_make_tmp("qlx-outside-XXXXXX", nullptr));
	test::write_text(std::string(outside.get()) + "/o.fk", "O");
	symlink_in("out", outside.get());

	run_update("out");
	run_update("out/o.fk");
	EXPECT_EQ(all_songs(), uris{});
	test::remove_tree(outside.get());
}

// The times of files, directories and the music directory itself beyond 32 bits:
// indexed, kept exactly (an unchanged file is not read again, after a restart too) and
// listed.
TEST_F(update_test, files_and_directories_dated_after_2038)
{
	start();
	write_file("top.fk", "Top");
	write_file("d/late.fk", "Late");
	constexpr time_t y2040 = 2208988800; // 2040-01-01T00:00:00Z
	set_mtime("top.fk", y2040);
	set_mtime("d/late.fk", y2040 + 1);
	set_mtime("d", y2040 + 2);
	set_mtime("", y2040 + 3);

	run_update();
	EXPECT_EQ(all_songs(), (uris{"d/late.fk", "top.fk"}));
	EXPECT_EQ(tag_reads, 2u);

	auto lsinfo = [](const char *uri) {
		test::client_capture out;
		char command[] = "lsinfo";
		std::string path = uri;
		char *argv[] = {command, path.data()};
		EXPECT_EQ(handle_lsinfo(out.get(), 2, argv), COMMAND_RETURN_OK);
		return out.take();
	};
	EXPECT_EQ(lsinfo(""), "directory: d\n"
	                      "file: top.fk\nLast-Modified: 2040-01-01T00:00:00Z\n"
	                      "Time: 10\nTitle: Top\n");
	EXPECT_EQ(lsinfo("d"), "file: d/late.fk\nLast-Modified: 2040-01-01T00:00:01Z\n"
	                       "Time: 10\nTitle: Late\n");

	const std::string saved = test::read_text(db_path);
	EXPECT_NE(saved.find("mtime: 2208988802\nbegin: d\n"), std::string::npos) << saved;
	EXPECT_NE(saved.find("key: late.fk\nfile: d/late.fk\nTime: 10\nTitle: Late\n"
	                     "mtime: 2208988801\n"),
	          std::string::npos)
	        << saved;

	db_finish();
	db_init(db_path.c_str());
	GError *error = nullptr;
	ASSERT_TRUE(db_load(&error));
	run_update();
	EXPECT_EQ(tag_reads, 2u);
	EXPECT_EQ(all_songs(), (uris{"d/late.fk", "top.fk"}));
}

// Tests run as root, who reads every file: the capabilities that allow it are dropped
// from this thread's effective set (threads started meanwhile, such as the update's,
// inherit that) and restored afterwards.
class without_read_override {
public:
	without_read_override()
	{
		if (syscall(SYS_capget, &header_, saved_) != 0)
			return;
		__user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
		lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
		dropped_ = syscall(SYS_capset, &header_, lowered) == 0;
	}
	~without_read_override()
	{
		if (dropped_)
			syscall(SYS_capset, &header_, saved_);
	}
	without_read_override(const without_read_override &) = delete;
	without_read_override &operator=(const without_read_override &) = delete;

private:
	__user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct saved_[2]{};
	bool dropped_ = false;
};

// A song file that cannot be read is left out, or removed, with one warning naming it
// and the reason in each update; a file that reads but holds no song is no warning. A
// stat that fails for another reason than a vanished entry is logged too.
TEST_F(update_test, unreadable_files_are_logged_once_per_update)
{
	start();
	write_file("secret.fk", "S");
	write_file("later.fk", "L");
	write_file("broken.fk", "bad");
	symlink_in("loop.fk", "loop.fk");
	run_update();
	EXPECT_EQ(all_songs(), (uris{"later.fk", "secret.fk"}));

	const without_read_override no_override;
	const std::string secret = music_dir + "/secret.fk";
	const std::string later = music_dir + "/later.fk";
	ASSERT_EQ(chmod(secret.c_str(), 0), 0);
	ASSERT_EQ(chmod(later.c_str(), 0), 0);
	ASSERT_LT(open(secret.c_str(), O_RDONLY), 0) << "the file is still readable";
	set_mtime("secret.fk", 2000000); // changed: read again, removed, then a new file
	write_file("new.fk", "N");
	ASSERT_EQ(chmod((music_dir + "/new.fk").c_str(), 0), 0);

	const std::string denied = std::string(": ") + g_strerror(EACCES);
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round);
		test::log_messages log;
		run_update();
		EXPECT_EQ(all_songs(), uris{"later.fk"}); // unchanged: not read at all
		EXPECT_EQ(log.count("Failed to read " + secret + denied), 1u);
		EXPECT_EQ(log.count("Failed to read " + music_dir + "/new.fk" + denied), 1u);
		EXPECT_EQ(log.count("Failed to read"), 2u);
		EXPECT_EQ(log.count("Failed to stat " + music_dir + "/loop.fk: " +
		                    g_strerror(ELOOP)),
		          1u);
	}
}

TEST_F(update_test, walk_enters_each_directory_once_and_no_pseudo_file_system)
{
	// An earlier database walked /proc.
	db_finish();
	load_db_text(std::string(test::DB_HEADER) +
	             "directory: proc\nbegin: proc\nsongList begin\nkey: x.fk\n"
	             "songList end\nend: proc\nsongList begin\nsongList end\n");
	start();

	// Outside: levels l0 to l8, each with two links to the next, and one from the last
	// back to the first: 256 paths lead to l8, none of them through an ancestor.
	const unique_gchar outside(g_dir_make_tmp("qlx-outside-XXXXXX", nullptr));
	ASSERT_NE(outside, nullptr);
	const std::string tree = outside.get();
	constexpr int levels = 9;
	for (int i = 0; i < levels; ++i) {
		const std::string level = tree + "/l" + std::to_string(i);
		ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
		const std::string next = "../l" + std::to_string((i + 1) % levels);
		ASSERT_EQ(symlink(next.c_str(), (level + "/a").c_str()), 0);
		if (i + 1 < levels) {
			ASSERT_EQ(symlink(next.c_str(), (level + "/b").c_str()), 0);
		}
	}
	test::write_text(tree + "/l8/s.fk", "S");
	symlink_in("tree", tree);
	symlink_in("proc", "/proc");

	test::log_messages log;
	run_update();
	EXPECT_EQ(all_songs(), uris{"tree/l8/s.fk"});
	EXPECT_TRUE(log.contains("Skipping tree/l0/a: it leads to a directory already walked as "
	                         "\"tree/l1\""));
	EXPECT_TRUE(log.contains("Skipping tree/l8/a: it leads to a directory already walked as "
	                         "\"tree/l0\""));
	EXPECT_EQ(log.count("Skipping tree/"), unsigned(2 * levels - 1));

	EXPECT_TRUE(log.contains("Skipping proc: it leads into the pseudo file system proc"));
	EXPECT_FALSE(has_directory("proc"));
	EXPECT_EQ(deleted_uris, uris{"proc/x.fk"});

	// Named directly, the link is refused the same way.
	test::log_messages log2;
	run_update("proc");
	EXPECT_FALSE(has_directory("proc"));
	EXPECT_TRUE(log2.contains("Skipping proc: it leads into the pseudo file system proc"));
	test::remove_tree(tree);
}

TEST_F(update_test, flac_cue_sheet_is_a_container)
{
	decoder_plugin_replace_list(nullptr);
	decoder_plugin_init_all();
	const decoder_plugin *flac = decoder_plugin_from_name("flac");
	if (flac == nullptr || flac->container_scan == nullptr)
		QLX_SKIP_MISSING() << "the FLAC plug-in is not registered";
	const char *fixtures = g_getenv("QLX_FIXTURES");
	if (fixtures == nullptr)
		QLX_SKIP_MISSING() << "QLX_FIXTURES is not set";
	const std::string source = std::string(fixtures) + "/flac/s16.flac";
	const std::string contents = test::read_text(source);
	ASSERT_FALSE(contents.empty()) << source;

	start();
	write_file("cd.flac", contents);
	run_update();

	const uris songs = all_songs();
	ASSERT_EQ(songs.size(), 3u);
	for (const auto &uri : songs)
		EXPECT_EQ(uri.rfind("cd.flac/", 0), 0u) << uri;
	const auto lock = db_lock();
	const directory *cd = db_get_directory("cd.flac");
	ASSERT_NE(cd, nullptr);
	EXPECT_EQ(cd->device, DEVICE_CONTAINER);
	EXPECT_NE(cd->songs.base[0]->tag, nullptr);
}

TEST_F(update_test, ogg_vorbis_wav_and_aiff_enter_with_tags_and_durations)
{
	decoder_plugin_replace_list(nullptr);
	decoder_plugin_init_all();
	if (decoder_plugin_from_name("vorbis") == nullptr ||
	    decoder_plugin_from_name("audiofile") == nullptr)
		GTEST_SKIP() << "the Vorbis and audiofile plug-ins are not registered";
	const char *fixtures = g_getenv("QLX_FIXTURES");
	if (fixtures == nullptr)
		GTEST_SKIP() << "QLX_FIXTURES is not set";

	const struct {
		const char *source, *name;
		int32_t time;
		const char *title;
		const char *artist_sort;
	} cases[] = {
	        {"vorbis/s44.ogg", "s44.ogg", 3, "Noise", "x"},
	        {"vorbis/m22.ogg", "m22.ogg", 3, nullptr, nullptr}, // 2.6 s
	        {"vorbis/flac_in_ogg.ogg", "flac.ogg", 1, nullptr, nullptr},
	        {"audiofile/long.wav", "long.wav", 2, "Wave Title", nullptr}, // an "id3 " chunk
	        {"audiofile/s16.aiff", "s16.aiff", 1, nullptr, nullptr},
	        {"audiofile/s24.au", "s24.au", 1, nullptr, nullptr},
	};

	start();
	for (const auto &c : cases) {
		const std::string contents = test::read_text(std::string(fixtures) + "/" + c.source);
		ASSERT_FALSE(contents.empty()) << c.source;
		write_file(c.name, contents);
	}
	run_update();

	const auto lock = db_lock();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const song *s = db_get_song(c.name);
		ASSERT_NE(s, nullptr);
		ASSERT_NE(s->tag, nullptr);
		EXPECT_EQ(s->tag->time, c.time);
		const char *title = tag_get_value(s->tag, TAG_ITEM_TITLE);
		EXPECT_STREQ(title, c.title);
		EXPECT_STREQ(tag_get_value(s->tag, TAG_ITEM_ARTIST_SORT), c.artist_sort);
	}
}

} // namespace
} // namespace qlx
