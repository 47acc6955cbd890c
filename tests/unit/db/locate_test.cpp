// locate_test.cpp — parsing search criteria and matching songs exactly and by search.
#include "db/locate.h"

#include "db/directory.h"
#include "db/song.h"
#include "db/tag.h"
#include "db_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qlx {
namespace {

using unique_list = std::unique_ptr<locate_item_list, free_with<locate_item_list_free>>;

unique_list parse(std::vector<std::string> words)
{
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	return unique_list(locate_item_list_parse(argv.data(), unsigned(argv.size())));
}

TEST(locate, parse_type)
{
	const struct {
		const char *name;
		int type;
	} cases[] = {
	        {"file", LOCATE_FILE},
	        {"FileName", LOCATE_FILE},
	        {"any", LOCATE_ANY},
	        {"ANY", LOCATE_ANY},
	        {"artist", TAG_ITEM_ARTIST},
	        {"AlbumArtistSort", TAG_ITEM_ALBUM_ARTIST_SORT},
	        {"musicbrainz_trackid", TAG_ITEM_MUSICBRAINZ_TRACKID},
	        {"Artists", -1},
	        {"", -1},
	        {"files", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(locate_parse_type(c.name), c.type) << c.name;
}

TEST(locate, parse_list)
{
	EXPECT_EQ(parse({"artist"}), nullptr);
	EXPECT_EQ(parse({"artist", "x", "title"}), nullptr);
	EXPECT_EQ(parse({"colour", "red"}), nullptr);
	EXPECT_EQ(parse({"artist", "x", "colour", "red"}), nullptr);

	const unique_list empty = parse({});
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty->length, 0u);

	const unique_list list = parse({"Album", "A", "file", "f.mp3"});
	ASSERT_NE(list, nullptr);
	ASSERT_EQ(list->length, 2u);
	EXPECT_EQ(list->items[0].type, TAG_ITEM_ALBUM);
	EXPECT_STREQ(list->items[0].needle, "A");
	EXPECT_EQ(list->items[1].type, LOCATE_FILE);
	EXPECT_STREQ(list->items[1].needle, "f.mp3");

	const unique_list folded(locate_item_list_casefold(list.get()));
	EXPECT_EQ(folded->items[0].type, TAG_ITEM_ALBUM);
	EXPECT_STREQ(folded->items[0].needle, "a");
	EXPECT_STREQ(folded->items[1].needle, "f.mp3");
}

class locate_match : public test::db_test {
protected:
	void SetUp() override
	{
		db_test::SetUp();
		root = directory_new("", nullptr);
		dir = directory_new("Pop", root);

		abba = add("abba.mp3", {{TAG_ITEM_ARTIST, "ABBA"}, {TAG_ITEM_TITLE, "Waterloo"}});
		duo = add("duo.mp3", {{TAG_ITEM_ARTIST, "Simon"},
		                      {TAG_ITEM_ARTIST, "Garfunkel"},
		                      {TAG_ITEM_ALBUM, "Bookends"}});
		untagged = song_file_new("Beat It.mp3", dir);
		empty_tag = add("silence.mp3", {});
	}

	void TearDown() override
	{
		for (song *s : {abba, duo, untagged, empty_tag})
			song_free(s);
		directory_free(dir);
		directory_free(root);
		db_test::TearDown();
	}

	song *add(const char *name, std::vector<std::pair<tag_type, const char *>> items)
	{
		song *s = song_file_new(name, dir);
		s->tag = tag_new();
		for (const auto &[type, value] : items)
			tag_add_item(s->tag, type, value);
		return s;
	}

	// Which of the four songs the criteria select, exactly and by search.
	std::string matches(std::vector<std::string> words, bool search)
	{
		const unique_list list = parse(std::move(words));
		EXPECT_NE(list, nullptr);
		if (list == nullptr)
			return "?";
		const unique_list folded(locate_item_list_casefold(list.get()));

		std::string result;
		const struct {
			const song *s;
			char letter;
		} songs[] = {{abba, 'a'}, {duo, 'd'}, {untagged, 'u'}, {empty_tag, 'e'}};
		for (const auto &x : songs)
			if (search ? locate_song_search(x.s, folded.get())
			           : locate_song_match(x.s, list.get()))
				result += x.letter;
		return result;
	}

	directory *root = nullptr;
	directory *dir = nullptr;
	song *abba = nullptr;
	song *duo = nullptr;
	song *untagged = nullptr;
	song *empty_tag = nullptr;
};

TEST_F(locate_match, find_and_search)
{
	const struct {
		std::vector<std::string> words;
		const char *find;
		const char *search;
	} cases[] = {
	        {{}, "adue", "adue"},
	        {{"Artist", "abba"}, "", "a"},
	        {{"Artist", "ABBA"}, "a", "a"},
	        {{"Artist", "BB"}, "", "a"},
	        // every item counts, not only the first of its type
	        {{"artist", "Garfunkel"}, "d", "d"},
	        {{"any", "beat"}, "", "u"},
	        {{"any", "Pop/Beat It.mp3"}, "u", "u"},
	        {{"any", "waterloo"}, "", "a"},
	        {{"any", "Waterloo"}, "a", "a"},
	        {{"file", "Pop/abba.mp3"}, "a", "a"},
	        {{"file", "abba.mp3"}, "", "a"},
	        {{"filename", "POP/"}, "", "adue"},
	        // an empty needle: tagged songs without such an item
	        {{"Album", ""}, "ae", "ae"},
	        {{"Title", ""}, "de", "de"},
	        // "any" with an empty needle selects every song
	        {{"any", ""}, "adue", "adue"},
	        {{"file", ""}, "", "adue"},
	        // all criteria must hold
	        {{"Artist", "Simon", "Album", "Bookends"}, "d", "d"},
	        {{"Artist", "Simon", "Album", "Waterloo"}, "", ""},
	        {{"Artist", "simon", "file", "duo"}, "", "d"},
	};
	for (const auto &c : cases) {
		std::string words;
		for (const auto &w : c.words)
			words += "'" + w + "' ";
		SCOPED_TRACE(words);
		EXPECT_EQ(matches(c.words, false), c.find);
		EXPECT_EQ(matches(c.words, true), c.search);
	}
}

// Case folding reaches beyond ASCII, and a needle that is not valid UTF-8 (a client's
// bytes) is folded without reading past its end.
TEST_F(locate_match, search_folds_unicode_and_survives_bad_needles)
{
	song *s = add("x.mp3", {{TAG_ITEM_TITLE, "Straße nach Ärhus"}});
	const unique_list list = parse({"Title", "ärhus"});
	const unique_list folded(locate_item_list_casefold(list.get()));
	EXPECT_TRUE(locate_song_search(s, folded.get()));

	const unique_list bad = parse({"any", "ab\xf0"});
	const unique_list bad_folded(locate_item_list_casefold(bad.get()));
	EXPECT_TRUE(g_utf8_validate(bad_folded->items[0].needle, -1, nullptr));
	EXPECT_FALSE(locate_song_search(s, bad_folded.get()));
	song_free(s);
}

// The rule: a value matches when g_utf8_casefold of it contains the folded needle. Each
// case states the outcome and is checked against that rule computed with glib itself.
TEST_F(locate_match, search_matches_as_glib_casefold_does)
{
	const struct {
		const char *value;
		const char *needle;
		bool match;
	} cases[] = {
	        {"Waterloo", "TERL", true},
	        {"ABBA", "abba", true},
	        {"ABBA", "abc", false},
	        {"Ärhus", "äRH", true},
	        {"ÉCOLE", "école", true},
	        {"Émile", "emile", false}, // folding keeps accents
	        {"ΣΟΦΙΑ", "σοφία", false},
	        {"ΣΟΦΙΑ", "σοφια", true},
	        {"ΟΔΟΣ", "οδος", true}, // final sigma folds as sigma
	        {"Straße", "STRASSE", true},
	        {"STRASSE", "straße", true},
	        {"ẞ", "ss", true}, // capital sharp s
	        {"İstanbul", "istanbul", false}, // dotted I folds to i and a combining dot
	        {"İstanbul", "i̇stanbul", true},
	        {"İstanbul", "STANBUL", true},
	        {"ısparta", "ISPARTA", false}, // dotless i stays itself
	        {"200 K", "200 k", true},     // Kelvin sign
	        {"ab\xef\xbf\xbd", "AB\xf0", true}, // a bad needle byte is U+FFFD
	        {"ab", "ab\xf0", false},
	        {"x", "", false}, // an empty needle for a type the tag has
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.value) + " / " + c.needle);
		song *s = add("x.mp3", {{TAG_ITEM_TITLE, c.value}});
		const unique_list list = parse({"Title", c.needle});
		const unique_list folded(locate_item_list_casefold(list.get()));
		EXPECT_EQ(locate_song_search(s, folded.get()), c.match);

		const unique_gchar value(g_utf8_casefold(c.value, -1));
		const unique_gchar valid(g_utf8_make_valid(c.needle, -1));
		const unique_gchar needle(g_utf8_casefold(valid.get(), -1));
		EXPECT_EQ(*needle.get() != '\0' && strstr(value.get(), needle.get()) != nullptr,
		          c.match)
		        << "the case disagrees with g_utf8_casefold";
		song_free(s);
	}

	// A file name that is not valid UTF-8 folds with its bad bytes replaced.
	song *bad = song_file_new("B\xff" "D.mp3", dir);
	const unique_list list = parse({"file", "pop/b\xef\xbf\xbd" "d"});
	const unique_list folded(locate_item_list_casefold(list.get()));
	EXPECT_TRUE(locate_song_search(bad, folded.get()));
	song_free(bad);
}

// Every character folds as g_utf8_casefold folds it: a block of characters as the value
// and as the needle (which glib folds) must match.
TEST_F(locate_match, search_folds_every_character_as_glib_does)
{
	struct block {
		gunichar first, last;
	};
	std::vector<block> blocks;
	for (gunichar c = 0x80; c < 0x10000; c += 0x400)
		if (c < 0xD800 || c > 0xDFFF) // no surrogates in UTF-8
			blocks.push_back({c, c + 0x3FF});
	blocks.push_back({0x10400, 0x1044F}); // Deseret, with upper and lower case
	blocks.push_back({0x1E900, 0x1E95F}); // Adlam, the same
	blocks.push_back({0x1F600, 0x1F64F}); // emoji

	for (const block &b : blocks) {
		std::string text;
		for (gunichar c = b.first; c <= b.last; ++c) {
			char utf8[6];
			text.append(utf8, size_t(g_unichar_to_utf8(c, utf8)));
		}
		song *s = add("x.mp3", {{TAG_ITEM_TITLE, text.c_str()}});
		ASSERT_EQ(s->tag->num_items, 1u);
		const unique_list list = parse({"Title", s->tag->items[0]->value});
		const unique_list folded(locate_item_list_casefold(list.get()));
		EXPECT_TRUE(locate_song_search(s, folded.get())) << "from U+" << std::hex << b.first;
		song_free(s);
	}
}

} // namespace
} // namespace qlx
