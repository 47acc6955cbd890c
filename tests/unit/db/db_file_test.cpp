// db_file_test.cpp — the database file: loading, every load error, saving, round trips
// and the file check.
#include "db/database.h"

#include "database_test_env.h"
#include "db/db_file.h"
#include "db/path_charset.h"
#include "db/tag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace qlx {
namespace {

using test::DB_HEADER;

class db_file_test : public test::database_test {
protected:
	// Loads `text` into a fresh database; the error message, or "" on success.
	std::string try_load(const std::string &text)
	{
		db_finish();
		test::write_text(db_path, text);
		db_init(db_path.c_str());
		GError *error = nullptr;
		const bool ok = db_load(&error);
		const unique_gerror owned(error);
		if (ok)
			return "";
		EXPECT_NE(error, nullptr);
		return error != nullptr ? std::string(g_quark_to_string(error->domain)) + ": " +
		                                  error->message
		                        : "?";
	}

	std::string saved_text()
	{
		EXPECT_TRUE(db_save());
		return test::read_text(db_path);
	}

	static std::string header() { return std::string(DB_HEADER); }
};

// The example tree: a subdirectory with a tagged song, a bare song at the top.
constexpr const char *example_body = "directory: Rock\n"
                                     "mtime: 1230000000\n"
                                     "begin: Rock\n"
                                     "songList begin\n"
                                     "key: a.mp3\n"
                                     "file: Rock/a.mp3\n"
                                     "Time: 215\n"
                                     "Artist: Someone\n"
                                     "Title: Something\n"
                                     "mtime: 1229990000\n"
                                     "songList end\n"
                                     "end: Rock\n"
                                     "songList begin\n"
                                     "key: b.ogg\n"
                                     "file: /b.ogg\n"
                                     "mtime: 1229990500\n"
                                     "songList end\n";

TEST_F(db_file_test, example_loads_and_saves_unchanged)
{
	ASSERT_EQ(try_load(header() + example_body), "");

	directory *rock = db_get_directory("Rock");
	ASSERT_NE(rock, nullptr);
	EXPECT_EQ(rock->mtime, 1230000000);
	EXPECT_FALSE(rock->stat);
	EXPECT_EQ(rock->device, 0u);

	const song *a = db_get_song("Rock/a.mp3");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(a->tag, nullptr);
	EXPECT_EQ(a->tag->time, 215);
	EXPECT_STREQ(tag_get_value(a->tag, TAG_ITEM_ARTIST), "Someone");
	EXPECT_STREQ(tag_get_value(a->tag, TAG_ITEM_TITLE), "Something");
	EXPECT_EQ(a->mtime, 1229990000);

	const song *b = db_get_song("b.ogg");
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->tag, nullptr);
	EXPECT_EQ(b->mtime, 1229990500);

	EXPECT_EQ(saved_text(), header() + example_body);
	EXPECT_GT(db_get_mtime(), 0);
	EXPECT_FALSE(g_file_test((db_path + ".tmp").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(db_file_test, load_errors)
{
	struct case_ {
		const char *name;
		std::string text;
		const char *error;
	};
	const std::string h = header();
	const std::string song_start = h + "songList begin\nkey: x.mp3\n";
	const case_ cases[] = {
	        {"empty file", "", "database: Unexpected end of file"},
	        {"no info_begin", "info_start\n", "database: Database corrupted"},
	        {"two versions", "info_begin\nqlx_version: a\nqlx_version: b\ninfo_end\n",
	         "database: Duplicate version line"},
	        {"two charsets", "info_begin\nfs_charset: UTF-8\nfs_charset: UTF-8\ninfo_end\n",
	         "database: Duplicate charset line"},
	        {"other charset", "info_begin\nfs_charset: ISO-8859-1\ninfo_end\n",
	         "database: Existing database has charset \"ISO-8859-1\" instead of \"UTF-8\"; "
	         "discarding database file"},
	        {"header junk", "info_begin\nwhat: ever\ninfo_end\n",
	         "database: Malformed line: what: ever"},
	        {"directory junk", h + "hello\n", "directory: Malformed line: hello"},
	        {"no begin", h + "directory: a\nmtime: 5\nend: a\n",
	         "directory: Malformed line: end: a"},
	        {"eof after directory", h + "directory: a\n", "directory: Unexpected end of file"},
	        {"eof after mtime", h + "directory: a\nmtime: 5\n",
	         "directory: Unexpected end of file"},
	        {"path outside parent", h + "directory: a\nbegin: a\ndirectory: b\nbegin: x/b\n",
	         "directory: Wrong path in database: 'x/b' in 'a'"},
	        {"song before key", h + "songList begin\nTitle: x\n",
	         "song_save: Problems reading song info"},
	        {"lower-case type", song_start + "artist: x\n",
	         "song_save: unknown line in db: artist: x"},
	        {"unknown line", song_start + "Colour: red\n",
	         "song_save: unknown line in db: Colour: red"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(try_load(c.text), c.error);
	}
}

// Paths and names that would make an inconsistent tree (or trip an assertion) are
// load errors.
TEST_F(db_file_test, malformed_paths_and_names_are_rejected)
{
	const std::string h = header();
	const struct {
		std::string text;
		const char *error;
	} cases[] = {
	        {h + "directory: x\nbegin: a/b\n", "Wrong path in database: 'a/b' in ''"},
	        {h + "directory: x\nbegin: ..\n", "Wrong path in database: '..' in ''"},
	        {h + "directory: a\nbegin: a\ndirectory: b\nbegin: a/\n",
	         "Wrong path in database: 'a/' in 'a'"},
	        {h + "directory: a\nbegin: a\ndirectory: b\nbegin: ab\n",
	         "Wrong path in database: 'ab' in 'a'"},
	        {h + "songList begin\nkey: /etc/passwd\n",
	         "Malformed song name in db: /etc/passwd"},
	        {h + "songList begin\nkey: a/b.mp3\n", "Malformed song name in db: a/b.mp3"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		const std::string error = try_load(c.text);
		EXPECT_NE(error.find(c.error), std::string::npos) << error;
	}
}

TEST_F(db_file_test, header_edge_cases)
{
	EXPECT_EQ(try_load("info_begin\n"), "");
	EXPECT_EQ(db_get_root()->songs.nr, 0u);
	EXPECT_EQ(db_get_root()->children.nr, 0u);

	// No charset line: loads whatever the charset.
	path_set_fs_charset("ISO-8859-1");
	EXPECT_EQ(try_load("info_begin\nqlx_version: 0.1\ninfo_end\nsongList begin\nkey: "
	                   "a.mp3\nsongList end\n"),
	          "");
	EXPECT_NE(db_get_song("a.mp3"), nullptr);
	path_set_fs_charset("UTF-8");
}

TEST_F(db_file_test, song_lines)
{
	ASSERT_EQ(try_load(header() + "songList begin\n"
	                              "key: a.mp3\n"
	                              "Artist:Someone\n"
	                              "Album:   \t Spaced\n"
	                              "\n"
	                              "key: b.mp3\n"
	                              "Title: only an item\n"
	                              "key: c.mp3\n"
	                              "mtime: 7\n"
	                              "key: d.mp3\n"
	                              "Time: 12\n"
	                              "Comment: ignored type\n"
	                              "songList end\n"),
	          "");

	const song *a = db_get_song("a.mp3");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(a->tag, nullptr);
	EXPECT_STREQ(tag_get_value(a->tag, TAG_ITEM_ARTIST), "Someone");
	EXPECT_STREQ(tag_get_value(a->tag, TAG_ITEM_ALBUM), "Spaced");

	const song *b = db_get_song("b.mp3");
	ASSERT_NE(b->tag, nullptr);
	EXPECT_EQ(b->tag->time, -1);

	const song *c = db_get_song("c.mp3");
	EXPECT_EQ(c->tag, nullptr);
	EXPECT_EQ(c->mtime, 7);

	const song *d = db_get_song("d.mp3");
	ASSERT_NE(d->tag, nullptr);
	EXPECT_EQ(d->tag->time, 12);
	EXPECT_EQ(d->tag->num_items, 0u); // "Comment" is not kept by default
}

TEST_F(db_file_test, duplicate_keys_keep_one_song)
{
	ASSERT_EQ(try_load(header() + "songList begin\n"
	                              "key: a.mp3\nTitle: first\nmtime: 1\n"
	                              "key: a.mp3\nTitle: second\nmtime: 2\n"
	                              "key: b.mp3\nTitle: first\nmtime: 1\n"
	                              "key: b.mp3\nTitle: second\nmtime: 1\n"
	                              "songList end\n"),
	          "");

	ASSERT_EQ(db_get_root()->songs.nr, 2u);
	const song *a = db_get_song("a.mp3");
	EXPECT_STREQ(tag_get_value(a->tag, TAG_ITEM_TITLE), "second");
	EXPECT_EQ(a->mtime, 2);
	// Same mtime: the earlier record stays as it was.
	EXPECT_STREQ(tag_get_value(db_get_song("b.mp3")->tag, TAG_ITEM_TITLE), "first");
}

// Directory blocks of the same name are merged, and a later "end: " closes the nest.
TEST_F(db_file_test, repeated_directory_block_reuses_the_node)
{
	ASSERT_EQ(try_load(header() + "directory: a\nbegin: a\nsongList begin\nkey: x.mp3\n"
	                              "songList end\nend: a\n"
	                              "directory: a\nmtime: 9\nbegin: a\nsongList begin\n"
	                              "key: y.mp3\nsongList end\nend: a\n"),
	          "");
	ASSERT_EQ(db_get_root()->children.nr, 1u);
	directory *a = db_get_directory("a");
	EXPECT_EQ(a->songs.nr, 2u);
	EXPECT_EQ(a->mtime, 9);
}

// Lines are read whole: a value longer than any fixed line buffer survives a save and
// a load instead of failing the load.
TEST_F(db_file_test, long_lines_round_trip)
{
	const std::string long_title(20000, 'x');
	const std::string long_dir(9000, 'd');
	const std::string body =
	        "directory: " + long_dir + "\nmtime: 3\nbegin: " + long_dir +
	        "\nsongList begin\nkey: a.mp3\nfile: " + long_dir + "/a.mp3\nTitle: " + long_title +
	        "\nmtime: 4\nsongList end\nend: " + long_dir + "\nsongList begin\nsongList end\n";

	ASSERT_EQ(try_load(header() + body), "");
	const song *a = db_get_song((long_dir + "/a.mp3").c_str());
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(tag_get_value(a->tag, TAG_ITEM_TITLE), long_title);

	EXPECT_EQ(saved_text(), header() + body);
	EXPECT_EQ(try_load(test::read_text(db_path)), "");
	EXPECT_NE(db_get_song((long_dir + "/a.mp3").c_str()), nullptr);
}

TEST_F(db_file_test, save_prunes_and_sorts)
{
	db_init(db_path.c_str());
	directory *root = db_get_root();
	auto add_dir = [](directory *parent, const char *path) {
		directory *d = directory_new(path, parent);
		dirvec_add(&parent->children, d);
		return d;
	};
	directory *zed = add_dir(root, "zed");
	add_dir(root, "empty");
	directory *alpha = add_dir(root, "alpha");
	add_dir(alpha, "alpha/nothing");
	alpha->mtime = -2; // before 1970
	songvec_add(&zed->songs, song_file_new("z.mp3", zed));
	songvec_add(&alpha->songs, song_file_new("b.mp3", alpha));
	songvec_add(&alpha->songs, song_file_new("a.mp3", alpha));

	const std::string text = saved_text();
	EXPECT_EQ(text, header() + "directory: alpha\nmtime: -2\nbegin: alpha\n"
	                           "songList begin\n"
	                           "key: a.mp3\nfile: alpha/a.mp3\nmtime: 0\n"
	                           "key: b.mp3\nfile: alpha/b.mp3\nmtime: 0\n"
	                           "songList end\nend: alpha\n"
	                           "directory: zed\nmtime: 0\nbegin: zed\nsongList begin\n"
	                           "key: z.mp3\nfile: zed/z.mp3\nmtime: 0\nsongList end\n"
	                           "end: zed\nsongList begin\nsongList end\n");
	EXPECT_EQ(db_get_directory("empty"), nullptr);

	EXPECT_EQ(try_load(text), "");
	EXPECT_EQ(db_get_directory("alpha")->mtime, -2);
}

// Times past 2038 (beyond 32 bits signed) and past 2106 (beyond 32 bits unsigned) are
// kept exactly. Files written before times had 64 bits hold a directory's time in its
// unsigned 32-bit form, which reads as the same time up to 2106.
TEST_F(db_file_test, times_beyond_32_bits_are_kept_exactly)
{
	const std::string body = "directory: d\n"
	                         "mtime: 2208988800\n"
	                         "begin: d\n"
	                         "songList begin\n"
	                         "key: a.mp3\n"
	                         "file: d/a.mp3\n"
	                         "mtime: 2208988800\n"
	                         "key: b.mp3\n"
	                         "file: d/b.mp3\n"
	                         "mtime: 4354819200\n"
	                         "songList end\n"
	                         "end: d\n"
	                         "songList begin\n"
	                         "songList end\n";
	ASSERT_EQ(try_load(header() + body), "");
	EXPECT_EQ(db_get_directory("d")->mtime, int64_t{2208988800});
	EXPECT_EQ(db_get_song("d/a.mp3")->mtime, int64_t{2208988800});
	EXPECT_EQ(db_get_song("d/b.mp3")->mtime, int64_t{4354819200});
	EXPECT_EQ(saved_text(), header() + body);
}

// The file is replaced only by a complete new one: when the new file cannot be
// written, the old one stays as it was.
TEST_F(db_file_test, failed_save_keeps_the_old_file)
{
	ASSERT_EQ(try_load(header() + example_body), "");
	const std::string before = test::read_text(db_path);

	// A directory where the temporary file would go: opening it fails.
	ASSERT_EQ(mkdir((db_path + ".tmp").c_str(), 0700), 0);
	songvec_add(&db_get_root()->songs, song_file_new("new.mp3", db_get_root()));
	EXPECT_FALSE(db_save());
	EXPECT_EQ(test::read_text(db_path), before);
	rmdir((db_path + ".tmp").c_str());

	EXPECT_TRUE(db_save());
	EXPECT_NE(test::read_text(db_path).find("key: new.mp3\n"), std::string::npos);
}

TEST_F(db_file_test, open_failure_names_the_file)
{
	db_init((db_dir + "/missing").c_str());
	GError *error = nullptr;
	EXPECT_FALSE(db_load(&error));
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(g_quark_to_string(error->domain), "database");
	EXPECT_EQ(error->code, ENOENT);
	EXPECT_NE(std::string(error->message)
	                  .find("Failed to open database file \"" + db_dir + "/missing\""),
	          std::string::npos);
}

TEST_F(db_file_test, check)
{
	const std::string file = db_dir + "/file";
	test::write_text(file, "x");
	mkdir((db_dir + "/dir").c_str(), 0700);

	const struct {
		std::string path;
		bool ok;
		const char *warning;
	} cases[] = {
	        {db_dir + "/new", true, nullptr},
	        {file, true, nullptr},
	        {db_dir + "/none/db", false, "Couldn't stat parent directory of db file"},
	        {file + "/db", false, "because the parent path is not a directory"},
	        {db_dir + "/dir", false, "is not a regular file"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		db_finish();
		db_init(c.path.c_str());
		test::log_messages log;
		EXPECT_EQ(db_check(), c.ok);
		if (c.warning != nullptr) {
			EXPECT_TRUE(log.contains(c.warning));
		}
	}
}

TEST_F(db_file_test, disabled_database)
{
	db_init(nullptr);
	EXPECT_FALSE(db_is_enabled());
	EXPECT_EQ(db_get_directory(nullptr), nullptr);
	EXPECT_EQ(db_get_song("a.mp3"), nullptr);
	EXPECT_EQ(db_walk(nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(db_file_test, lookups_and_walk)
{
	ASSERT_EQ(try_load(header() + example_body), "");
	EXPECT_EQ(db_get_directory(nullptr), db_get_root());
	EXPECT_EQ(db_get_directory("/"), db_get_root());
	EXPECT_EQ(db_get_directory("Rock/a.mp3"), nullptr);
	EXPECT_EQ(db_get_song("Rock"), nullptr);

	std::vector<std::string> seen;
	auto song_fn = [](song *s, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(
		        unique_gchar(song_get_uri(s)).get());
		return 0;
	};
	auto dir_fn = [](directory *d, void *data) {
		static_cast<std::vector<std::string> *>(data)->push_back(std::string("dir:") +
		                                                         d->path);
		return 0;
	};
	EXPECT_EQ(db_walk(nullptr, song_fn, dir_fn, &seen), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"dir:", "b.ogg", "dir:Rock", "Rock/a.mp3"}));

	seen.clear();
	EXPECT_EQ(db_walk("Rock/a.mp3", song_fn, dir_fn, &seen), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"Rock/a.mp3"}));
	EXPECT_EQ(db_walk("Rock/a.mp3", nullptr, dir_fn, &seen), -1);
	EXPECT_EQ(db_walk("Pop", song_fn, dir_fn, &seen), -1);
}

// The reader splits large blocks in place: lines straddling a block boundary, lines
// longer than a block, empty lines and a last line without "\n" all come out whole.
TEST(db_line_reader_test, lines_come_out_whole_across_blocks)
{
	std::vector<std::string> lines;
	for (size_t length : {0, 1, 30, 65535, 65536, 65537, 200000, 5, 0, 17})
		lines.push_back(std::string(length, char('a' + lines.size())));
	for (int i = 0; i < 5000; ++i)
		lines.push_back("Title: " + std::to_string(i));
	lines.push_back("last, without a newline");

	std::string text;
	for (const std::string &line : lines)
		text += line + "\n";
	text.pop_back();

	FILE *fp = tmpfile();
	ASSERT_NE(fp, nullptr);
	ASSERT_EQ(fwrite(text.data(), 1, text.size(), fp), text.size());
	rewind(fp);

	{
		db_line_reader reader(fp);
		for (const std::string &expected : lines) {
			const char *line = reader.next();
			ASSERT_NE(line, nullptr) << "before: " << expected.substr(0, 20);
			EXPECT_EQ(reader.length(), expected.size());
			EXPECT_EQ(std::string(line, reader.length()), expected);
		}
		EXPECT_EQ(reader.next(), nullptr);
		EXPECT_EQ(reader.next(), nullptr);
	}
	fclose(fp);
}

// A NUL ends what the loader sees of a line, as a C string would.
TEST(db_line_reader_test, a_nul_ends_the_line_length)
{
	FILE *fp = tmpfile();
	ASSERT_NE(fp, nullptr);
	const char text[] = "Title: a\0b\nnext\n";
	ASSERT_EQ(fwrite(text, 1, sizeof(text) - 1, fp), sizeof(text) - 1);
	rewind(fp);

	{
		db_line_reader reader(fp);
		ASSERT_NE(reader.next(), nullptr);
		EXPECT_EQ(reader.length(), 8u);
		EXPECT_STREQ(reader.next(), "next");
	}
	fclose(fp);
}

} // namespace
} // namespace qlx
