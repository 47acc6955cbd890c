// Tests of the case-insensitive lookup in a string list.
#include "core/str_util.h"

#include <gtest/gtest.h>

namespace qlx {
namespace {

TEST(str_util, string_found_in_string_array)
{
	static const char *const suffixes[] = {"mp3", "Flac", "ogg", nullptr};
	static const char *const empty[] = {nullptr};

	EXPECT_TRUE(stringFoundInStringArray(suffixes, "mp3"));
	EXPECT_TRUE(stringFoundInStringArray(suffixes, "MP3"));
	EXPECT_TRUE(stringFoundInStringArray(suffixes, "flac"));
	EXPECT_TRUE(stringFoundInStringArray(suffixes, "OGG"));
	EXPECT_FALSE(stringFoundInStringArray(suffixes, "mp"));
	EXPECT_FALSE(stringFoundInStringArray(suffixes, "mp3 "));
	EXPECT_FALSE(stringFoundInStringArray(suffixes, ""));
	EXPECT_FALSE(stringFoundInStringArray(empty, "mp3"));
	EXPECT_FALSE(stringFoundInStringArray(nullptr, "mp3"));
}

} // namespace
} // namespace qlx
