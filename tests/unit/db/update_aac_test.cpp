// update_aac_test.cpp — a database update over AAC and M4A files takes them in with the
// tags and durations of their plug-ins, through the built-in decoder list.
#include "db/update.h"

#include "database_test_env.h"
#include "decoder/decoder_list.h"
#include "input/input_stream.h"
#include "unit/file_text.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <string>

namespace qlx {
namespace {

// Runs a real update over copies of AAC and M4A fixtures and checks the songs that land in the
// database. SetUp selects the built-in decoders before initialising them and starts the update
// machinery last. The test then copies fixtures into the music directory, runs one update and
// looks each file up by its URI under the database lock.
class update_aac_test : public test::database_test {
protected:
	void SetUp() override
	{
		database_test::SetUp();
		make_music_dir();
		decoder_plugin_replace_list(nullptr);
		decoder_plugin_init_all();
		input_stream_global_init();
		db_init(db_path.c_str());
		start_update();
	}

	void TearDown() override
	{
		database_test::TearDown();
		input_stream_global_finish();
		decoder_plugin_deinit_all();
	}

	// A copy of the fixture aac/`name` as `relative`.
	void copy_fixture(const char *name, const std::string &relative)
	{
		const char *fixtures = g_getenv("QLX_FIXTURES");
		// A failed ASSERT leaves only this helper; the test records the failure and goes on
		// without the file.
		ASSERT_NE(fixtures, nullptr);
		const std::string contents =
		        test::read_text(std::string(fixtures) + "/aac/" + name);
		ASSERT_FALSE(contents.empty()) << name;
		write_file(relative, contents);
	}

	// A missing tag and a missing item both give "", which is how the table below writes "no such
	// item".
	static std::string value_of(const song *s, tag_type type)
	{
		const char *value = s->tag != nullptr ? tag_get_value(s->tag, type) : nullptr;
		return value != nullptr ? value : "";
	}
};

TEST_F(update_aac_test, aac_and_m4a_files_enter_with_tags_and_durations)
{
	copy_fixture("f430.aac", "a/ten.aac");
	copy_fixture("front_tag.aac", "a/tagged.aac");
	copy_fixture("ffmpeg_tags.m4a", "a/ffmpeg.m4a");
	// Stored under another suffix, so .mp4 is covered as well as .m4a.
	copy_fixture("mutagen_tags.m4a", "a/mutagen.mp4");
	copy_fixture("garbage.m4a", "a/broken.m4a");
	copy_fixture("garbage.aac", "a/broken.aac");
	run_update();

	const auto lock = db_lock();
	// Durations are whole seconds: 430 frames of 1024 samples at 44.1 kHz last 9.98 s and are
	// stored as 10, where cutting off the fraction would give 9.
	const struct {
		const char *uri;
		int time;
		const char *title, *artist, *composer, *track;
	} cases[] = {
	        // 430 frames at 44.1 kHz: 9.98 s.
	        {"a/ten.aac", 10, "", "", "", ""},
	        {"a/tagged.aac", 2, "Front", "", "", ""}, // from its ID3v2 tag
	        {"a/ffmpeg.m4a", 2, "Title F", "Artist F", "Composer F", "3"},
	        {"a/mutagen.mp4", 2, "Title M", "Artist M1", "Composer M", "5"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		const song *s = db_get_song(c.uri);
		ASSERT_NE(s, nullptr);
		ASSERT_NE(s->tag, nullptr);
		EXPECT_EQ(s->tag->time, c.time);
		EXPECT_EQ(value_of(s, TAG_ITEM_TITLE), c.title);
		EXPECT_EQ(value_of(s, TAG_ITEM_ARTIST), c.artist);
		EXPECT_EQ(value_of(s, TAG_ITEM_COMPOSER), c.composer);
		EXPECT_EQ(value_of(s, TAG_ITEM_TRACK), c.track);
	}
	// A matching suffix is not enough: a file its plug-in cannot read gets no entry.
	EXPECT_EQ(db_get_song("a/broken.m4a"), nullptr);
	EXPECT_EQ(db_get_song("a/broken.aac"), nullptr);
}

} // namespace
} // namespace qlx
