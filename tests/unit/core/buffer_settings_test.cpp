// buffer_settings_test.cpp — parsing the buffer size and pre-buffering percentage into chunks.
#include "core/buffer_settings.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <string>

namespace qlx {
namespace {

// Sizes are given in KiB and come out as chunks of 4096 bytes: 2048 is 2097152 bytes, so 512
// chunks, and 131071 gives 32767.75, cut to 32767. The size messages quote bytes, not the text, so
// "3" is reported as 3072. The line number 7 is passed in by the test and appears only in the
// messages about malformed text.
TEST(buffer_settings, audio_buffer_size_to_chunks)
{
	struct case_ {
		const char *text;
		unsigned chunks;     // when accepted
		const char *message; // nullptr: accepted
	};
	const case_ cases[] = {
	        {"2048", 512, nullptr},
	        {"4", 1, nullptr},
	        {"7", 1, nullptr}, // 7168 bytes, rounded down
	        {"131071", 32767, nullptr},
	        {"0", 0, "buffer size \"0\" is not a positive integer, line 7\n"},
	        {"12k", 0, "buffer size \"12k\" is not a positive integer, line 7\n"},
	        {"word", 0, "buffer size \"word\" is not a positive integer, line 7\n"},
	        {"", 0, "buffer size \"\" is not a positive integer, line 7\n"},
	        {"-8", 0, "buffer size \"-8\" is not a positive integer, line 7\n"},
	        {"3", 0, "buffer size \"3072\" is too small\n"},
	        {"131072", 0, "buffer size \"134217728\" is too big\n"},
	        // Far beyond any 32-bit product: saturates instead of wrapping to a small size.
	        {"99999999999999999999999", 0, "buffer size \"9223372036854775807\" is too big\n"},
	        {"4294967296", 0, "buffer size \"4398046511104\" is too big\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		unsigned chunks = 0;
		GError *error = nullptr;
		const bool ok = parse_audio_buffer_size(c.text, 7, &chunks, &error);
		// Takes ownership before the assertions, because a failing ASSERT returns from the test at
		// once. The raw pointer stays readable while this owner lives, and a null error is fine
		// here.
		const unique_gerror owned(error);
		if (c.message == nullptr) {
			// The streamed message is evaluated only when the assertion fails, so error is not
			// dereferenced after a successful parse, where it is null.
			ASSERT_TRUE(ok) << error->message;
			EXPECT_EQ(chunks, c.chunks);
		} else {
			ASSERT_FALSE(ok);
			EXPECT_STREQ(error->message, c.message);
		}
	}
}

// Both ends of the range, 0% and 100%, are accepted. The percent sign is required, but text after
// it is ignored, as "50%junk" shows.
TEST(buffer_settings, buffer_before_play_percentage)
{
	struct case_ {
		const char *text;
		float percent;
		bool ok;
	};
	const case_ cases[] = {
	        {"10%", 10.0f, true},   {"0%", 0.0f, true},       {"100%", 100.0f, true},
	        {"12.5%", 12.5f, true}, {"50%junk", 50.0f, true}, {"50", 0, false},
	        {"101%", 0, false},     {"-1%", 0, false},        {"%", 0, false},
	        {"nan%", 0, false},     {"inf%", 0, false},       {"ten%", 0, false},
	        {"", 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Starts outside the accepted range, so a parser that returned true without storing a
		// result would fail the comparison below.
		float percent = -1;
		GError *error = nullptr;
		const bool ok = parse_buffer_before_play(c.text, 3, &percent, &error);
		const unique_gerror owned(error);
		ASSERT_EQ(ok, c.ok);
		if (ok) {
			EXPECT_EQ(percent, c.percent);
		} else {
			EXPECT_EQ(std::string(error->message),
			          std::string("buffered before play \"") + c.text +
			                  "\" is not a positive percentage and less than 100 "
			                  "percent, line 3");
		}
	}
}

// Fractions are dropped, not rounded: 10 percent of 512 is 51.2 and gives 51, and 99.9 percent of
// a single chunk gives 0.
TEST(buffer_settings, buffered_chunks_are_truncated_and_capped)
{
	EXPECT_EQ(buffered_before_play_chunks(512, 10.0f), 51u);
	EXPECT_EQ(buffered_before_play_chunks(512, 0.0f), 0u);
	EXPECT_EQ(buffered_before_play_chunks(512, 100.0f), 512u);
	EXPECT_EQ(buffered_before_play_chunks(32767, 100.0f), 32767u);
	EXPECT_EQ(buffered_before_play_chunks(100, 33.3f), 33u);
	EXPECT_EQ(buffered_before_play_chunks(1, 99.9f), 0u);
	EXPECT_EQ(buffered_before_play_chunks(3, 66.67f), 2u);
}

// The configuration table is global, so it is emptied after each test to keep loaded settings out
// of the next one.
class buffer_settings_config : public ::testing::Test {
protected:
	void TearDown() override { config_global_finish(); }
};

// Nothing is loaded here, so both values come from the defaults; 51 is what 10 percent of 512
// chunks gives.
TEST_F(buffer_settings_config, defaults_give_512_and_51_chunks)
{
	const buffer_settings b = buffer_settings_from_config();
	EXPECT_EQ(b.buffer_chunks, 512u);
	EXPECT_EQ(b.buffered_before_play, 51u);
}

// 1000 KiB is 1024000 bytes, exactly 250 chunks; 25 percent of that is 62.5, cut to 62.
TEST_F(buffer_settings_config, settings_are_read_from_the_configuration)
{
	test::load_config("audio_buffer_size \"1000\"\nbuffer_before_play \"25%\"\n");
	const buffer_settings b = buffer_settings_from_config();
	EXPECT_EQ(b.buffer_chunks, 250u);
	EXPECT_EQ(b.buffered_before_play, 62u);
}

TEST_F(buffer_settings_config, bad_value_is_fatal_with_its_line)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	test::load_config("# first line\nbuffer_before_play \"50\"\n");
	EXPECT_DEATH(buffer_settings_from_config(),
	             "buffered before play \"50\" is not a positive percentage and less than "
	             "100 percent, line 2");
}

} // namespace
} // namespace qlx
