// song_test.cpp — song kinds, URIs, and reading tags from disk through the decoder
// plug-ins with the APE/ID3 fall-back.
#include "db/song.h"

#include "db/directory.h"
#include "db/tag.h"
#include "db_test_env.h"
#include "decoder/decoder_api.h"
#include "decoder/decoder_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/stat.h>
#include <utime.h>

namespace qlx {
namespace {

// Fake plug-ins for the suffix "fk": the first reads the file's first line as
// "time title", gives no tag for "none" and an empty tag (time kept) for "empty";
// the second tags everything with the title "second".
std::string read_first_line(const char *path)
{
	char *contents = nullptr;
	if (!g_file_get_contents(path, &contents, nullptr, nullptr))
		return {};
	std::string line(contents);
	g_free(contents);
	return line.substr(0, line.find('\n'));
}

struct tag *first_tag_dup(const char *path)
{
	const std::string line = read_first_line(path);
	if (line == "none")
		return nullptr;

	struct tag *tag = tag_new();
	tag->time = 42;
	if (line != "empty")
		tag_add_item(tag, TAG_ITEM_TITLE, line.c_str());
	return tag;
}

struct tag *second_tag_dup(const char *)
{
	struct tag *tag = tag_new();
	tag_add_item(tag, TAG_ITEM_TITLE, "second");
	return tag;
}

const char *const fake_suffixes[] = {"fk", nullptr};
const decoder_plugin first_plugin = {
        .name = "first", .tag_dup = first_tag_dup, .suffixes = fake_suffixes};
const decoder_plugin no_tag_plugin = {.name = "notag", .suffixes = fake_suffixes};
const decoder_plugin second_plugin = {
        .name = "second", .tag_dup = second_tag_dup, .suffixes = fake_suffixes};
const decoder_plugin *const fake_plugins[] = {&first_plugin, &no_tag_plugin, &second_plugin,
                                              nullptr};

// An ID3v1 tag: "TAG", title, artist, album (30 bytes each), year, comment, genre.
std::string id3v1(const char *title)
{
	std::string block = "TAG";
	auto field = [&](const char *text, size_t size) {
		std::string f(text);
		f.resize(size, '\0');
		block += f;
	};
	field(title, 30);
	field("", 30);
	field("", 30);
	field("2009", 4);
	field("", 30);
	block.push_back('\xff');
	return block;
}

class song_test : public test::db_test {
protected:
	directory *root = nullptr;
	directory *album = nullptr;

	void SetUp() override
	{
		db_test::SetUp();
		decoder_plugin_replace_list(fake_plugins);
		decoder_plugin_init_all();
		make_music_dir();
		root = directory_new("", nullptr);
		album = directory_new("album", root);
		dirvec_add(&root->children, album);
	}

	void TearDown() override
	{
		directory_free(root);
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(nullptr);
		db_test::TearDown();
	}

	void set_mtime(const std::string &relative, time_t t)
	{
		const std::string path = music_dir + "/" + relative;
		struct utimbuf times = {t, t};
		ASSERT_EQ(utime(path.c_str(), &times), 0);
	}
};

TEST_F(song_test, kinds_and_uris)
{
	struct case_ {
		song *s;
		bool in_database, is_file;
		const char *uri;
	};
	song *in_album = song_file_new("b.mp3", album);
	song *in_root = song_file_new("b.mp3", root);
	song *local = song_file_new("/tmp/x.mp3", nullptr);
	song *remote = song_remote_new("http://example.com/stream");
	const case_ cases[] = {
	        {in_album, true, true, "album/b.mp3"},
	        {in_root, true, true, "b.mp3"},
	        {local, false, true, "/tmp/x.mp3"},
	        {remote, false, false, "http://example.com/stream"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		EXPECT_EQ(song_in_database(c.s), c.in_database);
		EXPECT_EQ(song_is_file(c.s), c.is_file);
		const unique_gchar uri(song_get_uri(c.s));
		EXPECT_STREQ(uri.get(), c.uri);
		EXPECT_EQ(c.s->tag, nullptr);
		EXPECT_EQ(c.s->mtime, 0);
		song_free(c.s);
	}
}

TEST_F(song_test, file_song_path_must_match_parent)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	EXPECT_DEATH(song_file_new("relative.mp3", nullptr), "parent == ");
	EXPECT_DEATH(song_file_new("/absolute.mp3", album), "parent == ");
}

TEST_F(song_test, load_reads_tag_and_mtime)
{
	write_file("album/a.fk", "Hello\n");
	set_mtime("album/a.fk", 1235931725);

	song *s = song_file_load("a.fk", album);
	ASSERT_NE(s, nullptr);
	ASSERT_NE(s->tag, nullptr);
	EXPECT_STREQ(tag_get_value(s->tag, TAG_ITEM_TITLE), "Hello");
	EXPECT_EQ(s->tag->time, 42);
	EXPECT_EQ(s->mtime, 1235931725);
	song_free(s);
}

TEST_F(song_test, next_plugin_is_asked_when_one_gives_no_tag)
{
	write_file("album/a.fk", "none\n");
	song *s = song_file_load("a.fk", album);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(tag_get_value(s->tag, TAG_ITEM_TITLE), "second");
	song_free(s);
}

TEST_F(song_test, empty_tag_falls_back_to_id3_keeping_the_duration)
{
	write_file("album/a.fk", "empty\n" + id3v1("From ID3"));
	song *s = song_file_load("a.fk", album);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(tag_get_value(s->tag, TAG_ITEM_TITLE), "From ID3");
	EXPECT_EQ(s->tag->time, 42);
	song_free(s);

	// Without APE or ID3 the empty tag stays.
	write_file("album/b.fk", "empty\n");
	s = song_file_load("b.fk", album);
	ASSERT_NE(s, nullptr);
	EXPECT_TRUE(tag_is_empty(s->tag));
	song_free(s);
}

TEST_F(song_test, load_fails_without_plugin_or_file)
{
	write_file("album/a.unknown", "x\n");
	EXPECT_EQ(song_file_load("a.unknown", album), nullptr);
	EXPECT_EQ(song_file_load("noext", album), nullptr);
	EXPECT_EQ(song_file_load("missing.fk", album), nullptr);

	// A directory with a known suffix is no song.
	write_file("album/dir.fk/inside", "x\n");
	EXPECT_EQ(song_file_load("dir.fk", album), nullptr);
}

TEST_F(song_test, update_replaces_or_drops_the_tag)
{
	write_file("album/a.fk", "One\n");
	song *s = song_file_load("a.fk", album);
	ASSERT_NE(s, nullptr);

	write_file("album/a.fk", "Two\n");
	ASSERT_TRUE(song_file_update(s));
	EXPECT_STREQ(tag_get_value(s->tag, TAG_ITEM_TITLE), "Two");

	// The file went away: the song keeps no stale tag.
	const std::string path = music_dir + "/album/a.fk";
	ASSERT_EQ(unlink(path.c_str()), 0);
	EXPECT_FALSE(song_file_update(s));
	EXPECT_EQ(s->tag, nullptr);
	song_free(s);
}

TEST_F(song_test, local_file_outside_database)
{
	write_file("elsewhere.fk", "Outside\n");
	const std::string path = music_dir + "/elsewhere.fk";
	song *s = song_file_load(path.c_str(), nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(tag_get_value(s->tag, TAG_ITEM_TITLE), "Outside");
	EXPECT_FALSE(song_in_database(s));
	song_free(s);
}

} // namespace
} // namespace qlx
