// song_print_test.cpp — songs and directory listings as protocol lines, read from the
// peer end of a real client.
#include "db/song_print.h"

#include "client_capture.h"
#include "db/directory.h"
#include "db/song.h"
#include "db/tag.h"
#include "db_test_env.h"

#include <gtest/gtest.h>

#include <string>

namespace qlx {
namespace {

class song_print_test : public test::db_test {
protected:
	directory *root = nullptr;
	directory *sub = nullptr;

	void SetUp() override
	{
		db_test::SetUp();
		root = directory_new("", nullptr);
		sub = directory_new("a", root);
		dirvec_add(&root->children, sub);
	}

	void TearDown() override
	{
		directory_free(root);
		db_test::TearDown();
	}
};

TEST_F(song_print_test, url_lines)
{
	enum where { IN_SUB, IN_ROOT, OUTSIDE };
	struct case_ {
		const char *url;
		where parent;
		const char *expected;
	};
	const case_ cases[] = {
	        {"b.mp3", IN_SUB, "file: a/b.mp3\n"},
	        {"b.mp3", IN_ROOT, "file: b.mp3\n"},
	        {"http://user:secret@radio.example:8000/live", OUTSIDE,
	         "file: http://radio.example:8000/live\n"},
	        {"https://me@host/x", OUTSIDE, "file: https://host/x\n"},
	        {"http://host/path@not-auth", OUTSIDE, "file: http://host/path@not-auth\n"},
	        {"mms://user@host/x", OUTSIDE, "file: mms://user@host/x\n"},
	        {"/music/x.mp3", OUTSIDE, "file: /music/x.mp3\n"},
	};

	test::client_capture out;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		song *s = c.parent == IN_SUB    ? song_file_new(c.url, sub)
		          : c.parent == IN_ROOT ? song_file_new(c.url, root)
		                                : song_remote_new(c.url);
		song_print_url(out.get(), s);
		EXPECT_EQ(out.take(), c.expected);
		song_free(s);
	}
}

TEST_F(song_print_test, info_adds_mtime_in_utc_and_tag)
{
	test::client_capture out;

	song *s = song_file_new("b.mp3", sub);
	song_print_info(out.get(), s);
	EXPECT_EQ(out.take(), "file: a/b.mp3\n");

	setenv("TZ", "America/New_York", 1); // the time stamp must not follow local time
	tzset();
	s->mtime = 1235931725;
	s->tag = tag_new();
	s->tag->time = 200;
	tag_add_item(s->tag, TAG_ITEM_ARTIST, "A");
	tag_add_item(s->tag, TAG_ITEM_TITLE, "T");
	song_print_info(out.get(), s);
	EXPECT_EQ(out.take(), "file: a/b.mp3\n"
	                      "Last-Modified: 2009-03-01T18:22:05Z\n"
	                      "Time: 200\n"
	                      "Artist: A\n"
	                      "Title: T\n");
	unsetenv("TZ");
	tzset();
	song_free(s);
}

TEST_F(song_print_test, directory_lists_children_then_songs)
{
	directory *deeper = directory_new("a/deeper", sub);
	dirvec_add(&sub->children, deeper);
	dirvec_add(&sub->children, directory_new("a/other", sub));
	songvec_add(&sub->songs, song_file_new("1.mp3", sub));
	song *tagged = song_file_new("2.mp3", sub);
	tagged->tag = tag_new();
	tag_add_item(tagged->tag, TAG_ITEM_TITLE, "Two");
	songvec_add(&sub->songs, tagged);

	test::client_capture out;
	directory_print(out.get(), sub);
	EXPECT_EQ(out.take(), "directory: a/deeper\n"
	                      "directory: a/other\n"
	                      "file: a/1.mp3\n"
	                      "file: a/2.mp3\n"
	                      "Title: Two\n");

	directory_print(out.get(), root);
	EXPECT_EQ(out.take(), "directory: a\n");
}

} // namespace
} // namespace qlx
