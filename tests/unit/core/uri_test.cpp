// Tests of the URI helpers.
#include "core/uri.h"

#include "core/free_with.h"

#include <cstring>
#include <gtest/gtest.h>

namespace qlx {
namespace {

TEST(uri, has_scheme)
{
	EXPECT_TRUE(uri_has_scheme("http://host/a.mp3"));
	EXPECT_TRUE(uri_has_scheme("mms://host"));
	EXPECT_TRUE(uri_has_scheme("dir/x://y")); // anywhere in the text
	EXPECT_FALSE(uri_has_scheme("dir/song.mp3"));
	EXPECT_FALSE(uri_has_scheme("http:/host"));
	EXPECT_FALSE(uri_has_scheme(""));
}

TEST(uri, suffix_of_the_last_path_component)
{
	const struct {
		const char *uri;
		const char *suffix; // nullptr: none
	} cases[] = {
		{"song.mp3", "mp3"},
		{"a/b/song.MP3", "MP3"},
		{"archive.tar.bz2", "bz2"},
		{"dir.d/file.tar.bz2", "bz2"},
		{"dir.d/file", nullptr},
		{"dir.d/", nullptr},
		{"noext", nullptr},
		{"trailing.", ""},
		{"http://host.example/stream", nullptr},
		{"", nullptr},
	};

	for (const auto &c : cases) {
		const char *suffix = uri_get_suffix(c.uri);
		if (c.suffix == nullptr) {
			EXPECT_EQ(suffix, nullptr) << c.uri;
			continue;
		}
		ASSERT_NE(suffix, nullptr) << c.uri;
		EXPECT_STREQ(suffix, c.suffix) << c.uri;
		// The result points into the argument.
		EXPECT_GE(suffix, c.uri);
		EXPECT_LT(suffix, c.uri + strlen(c.uri) + 1);
	}
}

TEST(uri, remove_auth)
{
	const struct {
		const char *uri;
		const char *result; // nullptr: nothing to remove
	} cases[] = {
		{"http://user:secret@host/path/x.mp3", "http://host/path/x.mp3"},
		{"https://user@host:8000/stream", "https://host:8000/stream"},
		{"http://user:pw@host", "http://host"},
		{"http://host/path/x.mp3", nullptr},
		{"http://host/a@b/x.mp3", nullptr}, // "@" only in the path
		{"http://u:p@host/a@b", "http://host/a@b"},
		{"ftp://user:pw@host/x", nullptr},
		{"mms://user:pw@host/x", nullptr},
		{"HTTP://user:pw@host/x", nullptr},
		{"user:pw@host/x", nullptr},
		// An unescaped "@" in the password: none of it may stay.
		{"http://user:p@ss@host/x", "http://host/x"},
	};

	for (const auto &c : cases) {
		const unique_gchar result(uri_remove_auth(c.uri));
		if (c.result == nullptr)
			EXPECT_EQ(result, nullptr) << c.uri;
		else
			EXPECT_STREQ(result.get(), c.result) << c.uri;
	}
}

} // namespace
} // namespace qlx
