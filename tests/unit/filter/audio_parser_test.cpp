// audio_parser_test.cpp — "rate:bits:channels" and every error message.
#include "filter/audio_parser.h"

#include "core/free_with.h"

#include <gtest/gtest.h>

namespace qlx {
namespace {

// Runs audio_format_parse over two tables: texts it must accept, with the format each one gives,
// and texts it must reject, with the exact message. Each call gets a format already filled with
// other values, so the comparison shows what the parser wrote.
TEST(audio_parser, valid_formats)
{
	// 1073741823 is the highest rate accepted; one more is rejected in the next test. "016" must
	// give 16, so leading zeros do not mean octal, which would give 14.
	struct case_ {
		const char *text;
		audio_format expected;
	} cases[] = {
	        {"44100:16:2", {44100, 16, 2, false}},
	        {"1:8:1", {1, 8, 1, false}},
	        {"1073741823:32:8", {1073741823, 32, 8, false}},
	        {"96000:24:6", {96000, 24, 6, false}},
	        {"48000:016:02", {48000, 16, 2, false}},
	};
	for (const auto &c : cases) {
		// The last field starts as true and must come back false, although the text has no part
		// for it.
		audio_format af{1, 1, 1, true};
		GError *error = nullptr;
		EXPECT_TRUE(audio_format_parse(af, c.text, &error)) << c.text;
		unique_gerror owned(error);
		EXPECT_EQ(af, c.expected) << c.text;
	}
}

TEST(audio_parser, error_messages)
{
	// A rate without digits is "missing", but once the second colon is there an empty channel part
	// is "invalid". That message quotes all the remaining text, as in "2:1".
	struct case_ {
		const char *text;
		const char *message;
	} cases[] = {
	        {"", "Sample rate missing"},
	        {":16:2", "Sample rate missing"},
	        {"x", "Sample rate missing"},
	        {"44100", "Sample format missing"},
	        {"44100;16:2", "Sample format missing"},
	        {"44100:", "Sample format missing"},
	        {"44100::2", "Sample format missing"},
	        {"0:16:2", "Invalid sample rate: 0"},
	        {"1073741824:16:2", "Invalid sample rate: 1073741824"},
	        {"44100:16", "Channel count missing"},
	        {"44100:16 2", "Channel count missing"},
	        {"44100:12:2", "Invalid sample format: 12"},
	        {"44100:0:2", "Invalid sample format: 0"},
	        {"44100:16:9", "Invalid channel count: 9"},
	        {"44100:16:0", "Invalid channel count: 0"},
	        {"44100:16:2x", "Invalid channel count: 2x"},
	        {"44100:16:", "Invalid channel count: "},
	        {"44100:16:2:1", "Invalid channel count: 2:1"},
	        {"44100:16:*", "Invalid channel count: *"},
	        {"*:16:2", "Sample rate missing"},
	};
	for (const auto &c : cases) {
		audio_format af{1, 1, 1, true};
		GError *error = nullptr;
		EXPECT_FALSE(audio_format_parse(af, c.text, &error)) << c.text;
		unique_gerror owned(error);
		// Stops here on null, since the next checks read through the pointer.
		ASSERT_NE(error, nullptr) << c.text;
		EXPECT_STREQ(error->message, c.message) << c.text;
		EXPECT_EQ(error->domain, g_quark_from_string("audio_parser"));
		EXPECT_EQ(error->code, 0);
		// The format is cleared even if earlier parts were good: "44100:12:2" must not leave 44100
		// behind.
		EXPECT_EQ(af, audio_format{}) << "left cleared: " << c.text;
	}
}

} // namespace
} // namespace qlx
