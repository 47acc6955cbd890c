// sticker_test.cpp — the sticker database and the "sticker" command over a small tree.
#include "db/song_sticker.h"
#include "db/sticker.h"

#include "database_test_env.h"
#include "unit/command_runner.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

namespace qlx {
namespace {

// Directories whose names LIKE confuses ("_" and "%" are wildcards, case is ignored),
// with songs of the same name, so that a row let through would name a song.
constexpr const char *tree = "directory: a_1\nbegin: a_1\nsongList begin\n"
                             "key: x.mp3\nmtime: 0\n"
                             "songList end\n"
                             "directory: sub\nbegin: a_1/sub\nsongList begin\n"
                             "key: deep.mp3\nmtime: 0\n"
                             "songList end\nend: a_1/sub\n"
                             "end: a_1\n"
                             "directory: aX1\nbegin: aX1\nsongList begin\n"
                             "key: x.mp3\nmtime: 0\n"
                             "songList end\nend: aX1\n"
                             "directory: A_1\nbegin: A_1\nsongList begin\n"
                             "key: x.mp3\nmtime: 0\n"
                             "songList end\nend: A_1\n"
                             "directory: b%\nbegin: b%\nsongList begin\n"
                             "key: p.mp3\nmtime: 0\n"
                             "songList end\nend: b%\n"
                             "directory: b%c\nbegin: b%c\nsongList begin\n"
                             "key: p.mp3\nmtime: 0\n"
                             "songList end\nend: b%c\n";

// Two directories of that kind with more songs than "find" looks up one by one.
constexpr unsigned many = 70;

std::string many_songs(const char *dir)
{
	std::string text = std::string("directory: ") + dir + "\nbegin: " + dir +
	                   "\nsongList begin\n";
	for (unsigned i = 0; i < many; ++i)
		text += "key: s" + std::to_string(i) + ".mp3\nmtime: 0\n";
	return text + "songList end\nend: " + dir + "\n";
}

class sticker_test : public test::database_test {
protected:
	void SetUp() override
	{
		database_test::SetUp();
		load_db_text(std::string(test::DB_HEADER) + tree + many_songs("m_1") +
		             many_songs("mX1"));
		run_ = std::make_unique<test::command_runner>();
		sticker_path = db_dir + "/sticker.sql";
		open();
	}

	void TearDown() override
	{
		sticker_global_finish();
		run_.reset();
		database_test::TearDown();
	}

	void open()
	{
		GError *error = nullptr;
		const bool ok = sticker_global_init(sticker_path.c_str(), &error);
		const unique_gerror owned(error);
		ASSERT_TRUE(ok) << error->message;
	}

	// A "find" reply as its "file:"/"sticker:" pairs in sorted order: the rows come in
	// whatever order SQLite reads them.
	std::multiset<std::string> found(const std::string &line)
	{
		const std::string reply = run(line);
		EXPECT_EQ(reply.substr(reply.size() - 3), "OK\n") << reply;
		std::multiset<std::string> pairs;
		size_t at = 0;
		for (size_t end; (end = reply.find("\nsticker: ", at)) != std::string::npos;) {
			const size_t next = reply.find('\n', end + 1);
			pairs.insert(reply.substr(at, next - at));
			at = next + 1;
		}
		return pairs;
	}

	std::string run(const std::string &line) { return (*run_)(line); }

	std::string sticker_path;
	std::unique_ptr<test::command_runner> run_; // made once the client manager is up
};

TEST_F(sticker_test, set_get_list_delete_answers)
{
	struct case_ {
		const char *line;
		const char *reply;
	} cases[] = {
	        {"sticker get song a_1/x.mp3 rating", "ACK [50@0] {sticker} no such sticker\n"},
	        {"sticker get song nope.mp3 rating", "ACK [50@0] {sticker} no such song\n"},
	        {"sticker list song a_1/x.mp3", "ACK [50@0] {sticker} no stickers found\n"},
	        {"sticker set song a_1/x.mp3 rating 3", "OK\n"},
	        {"sticker set song a_1/x.mp3 rating 5", "OK\n"},
	        {"sticker set song a_1/x.mp3 mood \"very calm\"", "OK\n"},
	        {"sticker set song a_1/x.mp3 \"\" 1",
	         "ACK [52@0] {sticker} failed to set sticker value\n"},
	        {"sticker get song a_1/x.mp3 rating", "sticker: rating=5\nOK\n"},
	        {"sticker list song a_1/x.mp3", "sticker: mood=very calm\nsticker: rating=5\nOK\n"},
	        {"sticker delete song a_1/x.mp3 nothing", "ACK [52@0] {sticker} no such sticker\n"},
	        {"sticker delete song a_1/x.mp3 mood", "OK\n"},
	        {"sticker list song a_1/x.mp3", "sticker: rating=5\nOK\n"},
	        {"sticker delete song a_1/x.mp3", "OK\n"},
	        {"sticker delete song a_1/x.mp3", "OK\n"}, // none left: still fine
	        {"sticker get song a_1/x.mp3 rating", "ACK [50@0] {sticker} no such sticker\n"},
	        {"sticker find song nowhere rating", "ACK [50@0] {sticker} no such directory\n"},
	        {"sticker get album a_1/x.mp3 rating", "ACK [2@0] {sticker} unknown sticker domain\n"},
	        {"sticker list song a_1/x.mp3 extra", "ACK [2@0] {sticker} bad request\n"},
	        {"sticker get song a_1/x.mp3", "ACK [2@0] {sticker} bad request\n"},
	        {"sticker set song a_1/x.mp3 name", "ACK [2@0] {sticker} bad request\n"},
	        {"sticker delete song a_1/x.mp3 a b", "ACK [2@0] {sticker} bad request\n"},
	        {"sticker find song a_1", "ACK [2@0] {sticker} bad request\n"},
	        {"sticker wipe song a_1/x.mp3", "ACK [2@0] {sticker} bad request\n"},
	        {"sticker get song", "ACK [2@0] {sticker} too few arguments for \"sticker\"\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run(c.line), c.reply) << c.line;
}

TEST_F(sticker_test, changes_raise_the_sticker_event)
{
	take_idle_flags();
	run("sticker get song a_1/x.mp3 rating");
	EXPECT_EQ(take_idle_flags() & IDLE_STICKER, 0u);
	run("sticker set song a_1/x.mp3 rating 1");
	EXPECT_NE(take_idle_flags() & IDLE_STICKER, 0u);
	run("sticker delete song a_1/x.mp3");
	EXPECT_NE(take_idle_flags() & IDLE_STICKER, 0u);
}

TEST_F(sticker_test, find_lists_only_songs_really_below_the_directory)
{
	// Each song's rating is its place in this list.
	const char *const uris[] = {"a_1/x.mp3", "a_1/sub/deep.mp3", "aX1/x.mp3",
	                            "A_1/x.mp3", "b%/p.mp3",         "b%c/p.mp3"};
	for (unsigned i = 0; i < std::size(uris); ++i)
		ASSERT_EQ(run(std::string("sticker set song \"") + uris[i] + "\" rating " +
		              std::to_string(i)),
		          "OK\n");
	ASSERT_EQ(run("sticker set song b%c/p.mp3 other 9"), "OK\n");

	using pairs = std::multiset<std::string>;
	EXPECT_EQ(found("sticker find song a_1 rating"),
	          (pairs{"file: a_1/x.mp3\nsticker: rating=0",
	                 "file: a_1/sub/deep.mp3\nsticker: rating=1"}));
	EXPECT_EQ(found("sticker find song b% rating"), pairs{"file: b%/p.mp3\nsticker: rating=4"});
	EXPECT_EQ(found("sticker find song b%c other"), pairs{"file: b%c/p.mp3\nsticker: other=9"});

	// The root: every song with the sticker; a row whose song left the database is
	// skipped.
	ASSERT_TRUE(sticker_store_value("song", "gone.mp3", "rating", "1"));
	pairs all;
	for (unsigned i = 0; i < std::size(uris); ++i)
		all.insert(std::string("file: ") + uris[i] + "\nsticker: rating=" + std::to_string(i));
	EXPECT_EQ(found("sticker find song \"\" rating"), all);
}

TEST_F(sticker_test, find_over_many_rows_keeps_to_the_directory)
{
	using pairs = std::multiset<std::string>;
	pairs want;
	for (const char *dir : {"m_1", "mX1"})
		for (unsigned i = 0; i < many; ++i) {
			const std::string uri = std::string(dir) + "/s" + std::to_string(i) + ".mp3";
			const std::string value = std::string(dir) + std::to_string(i);
			ASSERT_TRUE(sticker_store_value("song", uri.c_str(), "rating", value.c_str()));
			if (dir[1] == '_')
				want.insert("file: " + uri + "\nsticker: rating=" + value);
		}
	ASSERT_TRUE(sticker_store_value("song", "m_1/gone.mp3", "rating", "1"));
	ASSERT_TRUE(sticker_store_value("song", "m_1/s0.mp3", "other", "1"));

	EXPECT_EQ(found("sticker find song m_1 rating"), want);
	EXPECT_EQ(found("sticker find song \"\" rating").size(), 2 * many);
}

TEST_F(sticker_test, an_existing_database_keeps_its_rows)
{
	ASSERT_EQ(run("sticker set song aX1/x.mp3 rating 4"), "OK\n");
	sticker_global_finish();
	open();
	EXPECT_EQ(run("sticker get song aX1/x.mp3 rating"), "sticker: rating=4\nOK\n");

	// The table and its unique index exist as created.
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open(sticker_path.c_str(), &db), SQLITE_OK);
	sqlite3_stmt *stmt = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(db,
	                             "SELECT count(*) FROM sqlite_master WHERE "
	                             "(type='table' AND name='sticker') OR "
	                             "(type='index' AND name='sticker_value')",
	                             -1, &stmt, nullptr),
	          SQLITE_OK);
	ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
	EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
	sqlite3_finalize(stmt);
	sqlite3_close(db);
}

TEST_F(sticker_test, a_locked_database_fails_in_bounded_time)
{
	ASSERT_EQ(run("sticker set song aX1/x.mp3 rating 4"), "OK\n");

	// Another process holds the write lock.
	sqlite3 *other = nullptr;
	ASSERT_EQ(sqlite3_open(sticker_path.c_str(), &other), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

	test::log_messages log;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(run("sticker set song aX1/x.mp3 rating 5"),
	          "ACK [52@0] {sticker} failed to set sticker value\n");
	EXPECT_EQ(run("sticker get song aX1/x.mp3 rating"),
	          "ACK [50@0] {sticker} no such sticker\n");
	const auto waited = std::chrono::steady_clock::now() - start;
	EXPECT_LT(waited, std::chrono::seconds(10)); // no endless retry
	EXPECT_TRUE(log.contains("sqlite3_step() failed: database is locked"));

	ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(other);
	EXPECT_EQ(run("sticker get song aX1/x.mp3 rating"), "sticker: rating=4\nOK\n");
}

TEST_F(sticker_test, disabled_and_unopenable)
{
	sticker_global_finish();
	ASSERT_TRUE(sticker_global_init(nullptr, nullptr));
	EXPECT_FALSE(sticker_enabled());
	EXPECT_EQ(run("sticker get song aX1/x.mp3 rating"),
	          "ACK [5@0] {sticker} sticker database is disabled\n");

	GError *error = nullptr;
	EXPECT_FALSE(sticker_global_init((db_dir + "/missing/dir/s.sql").c_str(), &error));
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(std::string(error->message).rfind("Failed to open sqlite database '", 0), 0u)
	        << error->message;
	EXPECT_FALSE(sticker_enabled());
}

} // namespace
} // namespace qlx
