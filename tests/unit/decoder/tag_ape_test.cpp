// tag_ape_test.cpp — APEv2 tags at the end of a file.
#include "decoder/tag_ape.h"

#include "db/tag.h"
#include "unit/db/tag_test_env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>

namespace qlx {
namespace {

void put_le32(std::string &out, uint32_t v)
{
	// Shifts out the lowest byte first whatever the host's byte order: 2000 (0x7d0) becomes d0 07
	// 00 00.
	for (int i = 0; i < 4; ++i)
		out.push_back(char(v >> (8 * i) & 0xff));
}

// An APE item as it is stored; `size` may lie about the value.
std::string ape_item(const std::string &key, const std::string &value, uint32_t flags = 0,
                     int64_t size = -1)
{
	std::string out;
	// A negative size means the value's real length; any other is stored as given, so a test can
	// claim 1000 bytes for a value of 5.
	put_le32(out, size >= 0 ? uint32_t(size) : uint32_t(value.size()));
	put_le32(out, flags);
	return out + key + '\0' + value;
}

std::string ape_footer(uint32_t length, uint32_t count, uint32_t version = 2000)
{
	// The footer is 32 bytes: 8 of magic, four 32-bit fields and 8 zero bytes.
	std::string out = "APETAGEX";
	put_le32(out, version);
	put_le32(out, length);
	put_le32(out, count);
	put_le32(out, 0);
	return out + std::string(8, '\0');
}

class tag_ape_test : public tag_test {
protected:
	void TearDown() override
	{
		// Only load_items sets path, so tests that read fixtures alone delete nothing.
		if (!path.empty())
			unlink(path.c_str());
		tag_test::TearDown();
	}

	static std::string load_path(const std::string &file)
	{
		struct tag *tag = tag_ape_load(file.c_str());
		// "(null)" keeps a missing tag distinct from a tag without items, which gives an empty
		// string.
		if (tag == nullptr)
			return "(null)";
		std::string text = saved(tag);
		tag_free(tag);
		return text;
	}

	static std::string load(const char *name) { return load_path(tag_fixture(name)); }

	// Reads a file of some leading bytes, `items` and a footer for them.
	std::string load_items(const std::string &items, uint32_t count)
	{
		// The length field covers the items and the footer but not the 64 leading bytes. A single
		// Title item with value "T" takes 4 + 4 + 6 + 1 = 15 bytes, so the footer says 47 in a
		// file of 111.
		const std::string data = std::string(64, 'x') + items +
		                         ape_footer(uint32_t(items.size() + 32), count);
		char *name = nullptr;
		const int fd = g_file_open_tmp("qlx-ape-XXXXXX", &name, nullptr);
		const unique_gchar owned(name);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
		close(fd);
		// Copies the name, because the GLib string is freed when this function returns while
		// TearDown still needs the path.
		path = name;
		return load_path(path);
	}

	std::string path;
};

TEST_F(tag_ape_test, text_items_fill_their_types)
{
	// In the file's order. Track is binary and Genre an external link: both are skipped.
	EXPECT_EQ(load("ape.mp3"),
	          "Date: 2001\nAlbum: Ape Album\nTitle: Ape Title\nArtist: Ape Artist\n");

	// Comment is absent from the result above and appears once enabled, while the types left out
	// of this list vanish.
	use_metadata("comment,date");
	EXPECT_EQ(load("ape.mp3"), "Date: 2001\nComment: Ape Comment\n");
}

TEST_F(tag_ape_test, matching_ignored_types_still_give_a_tag)
{
	// With each type disabled the items still match known keys, so the result is an empty tag and
	// not a null one.
	use_metadata("none");
	EXPECT_EQ(load("ape.mp3"), "");
}

TEST_F(tag_ape_test, bad_footers_give_no_tag)
{
	for (const char *name :
	     {"ape_len42.mp3", "ape_huge.mp3", "ape_short_file.mp3", "id3v24.mp3", "carrier.mp3",
	      "garbage.bin", "empty.bin", "tiny.bin", "missing.ape"})
		EXPECT_EQ(load(name), "(null)") << name;
}

TEST_F(tag_ape_test, item_count_beyond_the_items_stops_at_their_end)
{
	EXPECT_EQ(load("ape_count.mp3"),
	          "Date: 2001\nAlbum: Ape Album\nTitle: Ape Title\nArtist: Ape Artist\n");
}

TEST_F(tag_ape_test, item_walk_edge_cases)
{
	const std::string title = ape_item("Title", "T");
	struct case_ {
		const char *what;
		std::string items;
		// Written to the footer as it stands; it may differ from the number of items actually
		// stored.
		uint32_t count;
		const char *expected;
	};
	// Flag bits 1 and 2 give the item's kind: 2, 4 and 6 are skipped, while 0x20000001 leaves both
	// clear and stays text. The "ten bytes" case leaves a 9-byte empty item plus "x", exactly 10.
	// The case without NUL leaves 13 bytes, enough to get past that limit and reach the key
	// search. In the unterminated case "AB" is followed directly by the next item's size byte 01,
	// so the stored size alone must bound the value.
	const case_ cases[] = {
	        {"keys in any case", ape_item("YEAR", "1999") + ape_item("aRtIsT", "A") + title, 3,
	         "Date: 1999\nArtist: A\nTitle: T\n"},
	        {"the count limits the walk", ape_item("Artist", "A") + title, 1, "Artist: A\n"},
	        {"every non-text kind is skipped",
	         ape_item("Artist", "1", 2) + ape_item("Album", "2", 4) +
	                 ape_item("Genre", "3", 6) + title,
	         4, "Title: T\n"},
	        {"other flag bits keep text", ape_item("Artist", "A", 0x20000001) + title, 2,
	         "Artist: A\nTitle: T\n"},
	        {"a key is not a prefix", ape_item("Artists", "A") + ape_item("Art", "B") + title,
	         3, "Title: T\n"},
	        {"a value larger than the rest ends the walk",
	         title + ape_item("Album", "short", 0, 1000), 2, "Title: T\n"},
	        {"a key without NUL ends the walk", title + std::string(8, '\0') + "Album", 2,
	         "Title: T\n"},
	        {"ten bytes or fewer are no item", title + ape_item("", "", 0) + "x", 3,
	         "Title: T\n"},
	        {"the value is not NUL-terminated",
	         ape_item("Album", "AB") + ape_item("Artist", "C"), 2, "Album: AB\nArtist: C\n"},
	        {"nothing matched", ape_item("Foo", "bar") + ape_item("Cover", "x"), 2, "(null)"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(load_items(c.items, c.count), c.expected) << c.what;
}

} // namespace
} // namespace qlx
