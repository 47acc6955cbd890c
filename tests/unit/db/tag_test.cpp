// tag_test.cpp — tags, the tag pool, value cleaning, bulk mode and the kept types.
#include "db/tag.h"

#include "db/tag_internal.h"
#include "db/tag_pool.h"
#include "unit/db/tag_test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlx {
namespace {

// Builds tags through tag_new and tag_add_item, then reads them back as the text tag_save writes,
// as item pointers, and as slot and reference counts of the pool. Equal items are shared between
// tags, so a test frees each tag it made before it asserts that a text has no slot left. Tests on
// tag_test get a fresh pool and configuration, while the UTF-8 and pool tests run without that
// fixture. Misuse is checked by death tests that match the text of the failed assertion or fatal
// message.
std::string value_of(const struct tag *tag, tag_type type)
{
	const char *value = tag_get_value(tag, type);
	return value != nullptr ? value : "(none)";
}

// Walks the types by number, so the result is in type order whatever order the setting names them
// in. Expected lists have to be written in that order too.
std::vector<tag_type> kept_types()
{
	std::vector<tag_type> kept;
	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		if (!ignore_tag_items[i])
			kept.push_back(tag_type(i));
	return kept;
}

TEST_F(tag_test, names_follow_the_type_order)
{
	// Stops the test before the loop if a type is added or removed, since the loop would then run
	// past the 18 names below.
	ASSERT_EQ(TAG_NUM_OF_ITEM_TYPES, 18u);
	const char *const expected[] = {
	        "Artist",
	        "ArtistSort",
	        "Album",
	        "AlbumArtist",
	        "AlbumArtistSort",
	        "Title",
	        "Track",
	        "Name",
	        "Genre",
	        "Date",
	        "Composer",
	        "Performer",
	        "Comment",
	        "Disc",
	        "MUSICBRAINZ_ARTISTID",
	        "MUSICBRAINZ_ALBUMID",
	        "MUSICBRAINZ_ALBUMARTISTID",
	        "MUSICBRAINZ_TRACKID",
	};
	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		EXPECT_STREQ(tag_item_names[i], expected[i]) << i;
}

TEST_F(tag_test, without_metadata_to_use_only_comment_is_dropped)
{
	std::vector<tag_type> expected;
	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		if (i != TAG_ITEM_COMMENT)
			expected.push_back(tag_type(i));
	EXPECT_EQ(kept_types(), expected);

	struct tag *tag = tag_new();
	tag_add_item(tag, TAG_ITEM_COMMENT, "dropped");
	tag_add_item(tag, TAG_ITEM_ARTIST, "kept");
	EXPECT_EQ(saved(tag), "Artist: kept\n");
	tag_free(tag);
}

TEST_F(tag_test, metadata_to_use_picks_the_kept_types)
{
	struct case_ {
		const char *value;
		std::vector<tag_type> kept;
	};
	// Names match in either case, empty entries between commas are skipped and a repeated name
	// counts once. "none" in either case keeps no type. "musicbrainz_trackid,Disc,disc" gives Disc
	// first, because kept_types reports in type order.
	const case_ cases[] = {
	        {"artist,TITLE", {TAG_ITEM_ARTIST, TAG_ITEM_TITLE}},
	        {"none", {}},
	        {"NoNe", {}},
	        {"artist,,album", {TAG_ITEM_ARTIST, TAG_ITEM_ALBUM}},
	        {"album,", {TAG_ITEM_ALBUM}},
	        {",comment", {TAG_ITEM_COMMENT}},
	        {"musicbrainz_trackid,Disc,disc", {TAG_ITEM_DISC, TAG_ITEM_MUSICBRAINZ_TRACKID}},
	        {"", {}},
	};
	for (const auto &c : cases) {
		// Reloading runs tag_lib_init again on the same table, so each case also proves that
		// nothing is left over from the one before: "none" has to clear the Artist and Title kept
		// by the first case.
		use_metadata(c.value);
		EXPECT_EQ(kept_types(), c.kept) << c.value;
	}

	use_metadata("title");
	struct tag *tag = tag_new();
	// The duration is a field and not an item, so the choice of types never hides it.
	tag->time = 5;
	tag_add_item(tag, TAG_ITEM_ARTIST, "dropped");
	tag_add_item(tag, TAG_ITEM_TITLE, "kept");
	EXPECT_EQ(saved(tag), "Time: 5\nTitle: kept\n");
	tag_free(tag);
}

TEST_F(tag_test, unknown_metadata_item_is_fatal)
{
	// Spaces are not trimmed, so " title" is an unknown name. "none" is special only as the whole
	// value; within a list it is looked up like a name and fails.
	const char *const cases[][2] = {
	        {"artist, title", "error parsing metadata item \" title\""},
	        {"artist,bogus", "error parsing metadata item \"bogus\""},
	        {"none,artist", "error parsing metadata item \"none\""},
	};
	for (const auto &c : cases) {
		// The configuration is replaced outside the death statement, so only tag_lib_init can
		// produce the expected message.
		config_global_finish();
		test::load_config(std::string("metadata_to_use \"") + c[0] + "\"\n");
		EXPECT_DEATH(tag_lib_init(), c[1]) << c[0];
	}
}

TEST_F(tag_test, new_tag_is_empty_without_duration)
{
	struct tag *tag = tag_new();
	// -1 stands for an unknown duration; 0 is a known one and is printed by tag_save.
	EXPECT_EQ(tag->time, -1);
	EXPECT_EQ(tag->items, nullptr);
	EXPECT_EQ(tag->num_items, 0u);
	EXPECT_TRUE(tag_is_empty(tag));
	EXPECT_EQ(tag_get_value(tag, TAG_ITEM_ARTIST), nullptr);
	EXPECT_EQ(saved(tag), "");
	tag_free(tag);
}

TEST_F(tag_test, added_values_are_cleaned)
{
	struct case_ {
		std::string input;
		std::string stored;
	};
	// Input that is not valid UTF-8 is read as Latin-1, so byte e9 becomes c3 a9. Each control
	// character below 0x20 turns into one space and nothing is trimmed: "\r\x01\x1f!" is stored as
	// three spaces and "!". 0x7f stays, and a NUL ends the value even when the length goes on.
	const case_ cases[] = {
	        {"Zwölf Lieder", "Zwölf Lieder"},
	        {"\xe9", "\xc3\xa9"},
	        {"caf\xe9 \xff", "caf\xc3\xa9 \xc3\xbf"},
	        {"x\ty\nz", "x y z"},
	        {"\r\x01\x1f!", "   !"},
	        {"\xe9\t", "\xc3\xa9 "},
	        {std::string("ab\0cd", 5), "ab"},
	        {"\x7f~", "\x7f~"},
	};
	for (const auto &c : cases) {
		// A new tag for each case, because tag_get_value returns the first item of a type and
		// would keep showing the first case's value.
		struct tag *tag = tag_new();
		// The explicit length carries the bytes behind the NUL into the call; a plain C string
		// would end there already.
		tag_add_item_n(tag, TAG_ITEM_TITLE, c.input.data(), c.input.size());
		ASSERT_EQ(tag->num_items, 1u) << c.input;
		EXPECT_EQ(value_of(tag, TAG_ITEM_TITLE), c.stored) << c.input;
		tag_free(tag);
	}
}

TEST_F(tag_test, length_limits_the_value)
{
	struct tag *tag = tag_new();
	tag_add_item_n(tag, TAG_ITEM_ARTIST, "AC/DC", 2);
	// A zero length or a null value adds no item at all, not an empty one, so no Album line is
	// saved.
	tag_add_item_n(tag, TAG_ITEM_ALBUM, "nothing", 0);
	tag_add_item_n(tag, TAG_ITEM_ALBUM, nullptr, 4);
	tag_add_item(tag, TAG_ITEM_ALBUM, nullptr);
	EXPECT_EQ(saved(tag), "Artist: AC\n");
	tag_free(tag);
}

TEST(tag_patch_utf8, every_broken_byte_becomes_a_question_mark)
{
	struct case_ {
		std::string input;
		std::string patched;
	};
	const case_ cases[] = {
	        {"plain", "plain"},
	        {"a\xff"
	         "b",
	         "a?b"},
	        {"\xc3\x28", "?("},
	        {"\xe2\x82", "??"},
	        {std::string("a\0b", 3), "a?b"},
	        {"\xff\xfe\xc3\xa9\x80", "??\xc3\xa9?"},
	};
	for (const auto &c : cases) {
		const unique_gchar patched(tag_patch_utf8(c.input.data(), c.input.size()));
		EXPECT_EQ(std::string(patched.get()), c.patched) << c.input;
		// Length -1 makes glib read up to the terminator, so this also relies on the result being
		// terminated.
		EXPECT_TRUE(g_utf8_validate(patched.get(), -1, nullptr));
	}
}

TEST_F(tag_test, first_item_of_a_type_is_its_value)
{
	struct tag *tag = tag_new();
	tag_add_item(tag, TAG_ITEM_ARTIST, "First");
	tag_add_item(tag, TAG_ITEM_TITLE, "Title");
	tag_add_item(tag, TAG_ITEM_ARTIST, "Second");
	EXPECT_EQ(value_of(tag, TAG_ITEM_ARTIST), "First");
	EXPECT_TRUE(tag_has_type(tag, TAG_ITEM_TITLE));
	EXPECT_FALSE(tag_has_type(tag, TAG_ITEM_ALBUM));
	EXPECT_EQ(saved(tag), "Artist: First\nTitle: Title\nArtist: Second\n");
	// The number of types is the first value out of range.
	EXPECT_DEATH(tag_get_value(tag, TAG_NUM_OF_ITEM_TYPES), "type < TAG_NUM_OF_ITEM_TYPES");
	tag_free(tag);
}

TEST_F(tag_test, equal_items_share_one_pool_slot)
{
	struct tag *a = tag_new();
	struct tag *b = tag_new();
	tag_add_item(a, TAG_ITEM_ARTIST, "Shared Artist");
	tag_add_item(b, TAG_ITEM_ARTIST, "Shared Artist");
	tag_add_item(b, TAG_ITEM_ALBUM, "Shared Artist");

	EXPECT_EQ(a->items[0], b->items[0]);
	EXPECT_NE(b->items[0], b->items[1]);
	// The count is the number of tags holding the item, here a and b.
	EXPECT_EQ(tag_pool_item_ref(a->items[0]), 2u);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ARTIST, "Shared Artist", 13), 1u);
	// The type is part of the key, so the same text under Album has a slot of its own.
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ALBUM, "Shared Artist", 13), 1u);
	// A prefix is a different text.
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ARTIST, "Shared", 6), 0u);

	struct tag *c = tag_dup(b);
	EXPECT_EQ(c->items[0], b->items[0]);
	EXPECT_EQ(tag_pool_item_ref(b->items[0]), 3u);

	tag_free(a);
	tag_free(b);
	// Three references less those of a and b leave the one of c, which keeps the item alive after
	// the tag it was copied from is gone.
	EXPECT_EQ(tag_pool_item_ref(c->items[0]), 1u);
	tag_free(c);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ARTIST, "Shared Artist", 13), 0u);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ALBUM, "Shared Artist", 13), 0u);
}

TEST_F(tag_test, pool_splits_an_item_at_255_references)
{
	const char *artist = "Artist of 300 tags";
	std::vector<struct tag *> tags;
	// A slot holds at most 255 references, so tags 0 to 254 fill the first and tags 255 to 299 put
	// 45 into a second.
	for (int i = 0; i < 300; ++i) {
		tags.push_back(tag_new());
		tag_add_item(tags.back(), TAG_ITEM_ARTIST, artist);
	}

	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ARTIST, artist, strlen(artist)), 2u);
	tag_item *first = tags[0]->items[0];
	tag_item *second = tags[255]->items[0];
	EXPECT_NE(first, second);
	EXPECT_EQ(tags[254]->items[0], first);
	EXPECT_EQ(tags[299]->items[0], second);
	EXPECT_EQ(tag_pool_item_ref(first), 255u);
	EXPECT_EQ(tag_pool_item_ref(second), 45u);

	// A freed reference goes back to its own slot; a new one joins a slot with room.
	tag_free(tags[0]);
	EXPECT_EQ(tag_pool_item_ref(first), 254u);
	tags[0] = tag_new();
	tag_add_item(tags[0], TAG_ITEM_ARTIST, artist);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ARTIST, artist, strlen(artist)), 2u);
	// Only the sum is checked, since the new item may join either slot: 255 + 45 and 254 + 46 are
	// both right.
	EXPECT_EQ(tag_pool_item_ref(first) + tag_pool_item_ref(second), 300u);

	for (struct tag *tag : tags)
		tag_free(tag);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ARTIST, artist, strlen(artist)), 0u);
}

// The table grows far past its first size: every item stays found and shared, and
// freeing them all leaves nothing behind. A slot freed right after its lookup is not
// handed out again.
TEST_F(tag_test, pool_keeps_items_shared_while_it_grows)
{
	constexpr int COUNT = 40000;
	std::vector<struct tag *> first, second;
	for (int i = 0; i < COUNT; ++i) {
		const std::string title = "Title " + std::to_string(i);
		first.push_back(tag_new());
		tag_add_item(first.back(), TAG_ITEM_TITLE, title.c_str());
	}
	for (int i = 0; i < COUNT; ++i) {
		const std::string title = "Title " + std::to_string(i);
		second.push_back(tag_new());
		tag_add_item(second.back(), TAG_ITEM_TITLE, title.c_str());
		// Pointer equality shows that the lookup found the old item after the table had grown.
		// ASSERT stops at the first mismatch instead of reporting thousands.
		ASSERT_EQ(second.back()->items[0], first[i]->items[0]) << title;
	}
	EXPECT_EQ(tag_pool_item_ref(first[COUNT / 2]->items[0]), 2u);

	for (int i = 0; i < COUNT; ++i) {
		tag_free(first[i]);
		tag_free(second[i]);
	}
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_TITLE, "Title 0", 7), 0u);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_TITLE, "Title 39999", 11), 0u);

	struct tag *a = tag_new();
	tag_add_item(a, TAG_ITEM_GENRE, "Jazz");
	tag_free(a);
	struct tag *b = tag_new();
	tag_add_item(b, TAG_ITEM_GENRE, "Jazz");
	// A count of 1 shows that the new tag does not share a count with the reference already freed.
	EXPECT_EQ(tag_pool_item_ref(b->items[0]), 1u);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_GENRE, "Jazz", 4), 1u);
	tag_free(b);
}

TEST_F(tag_test, dup_of_a_full_item_makes_a_second_copy)
{
	struct tag *original = tag_new();
	tag_add_item(original, TAG_ITEM_TITLE, "Duplicated");
	tag_add_item(original, TAG_ITEM_ALBUM, "Other");
	std::vector<struct tag *> copies;
	// The original and 254 copies make 255 references, the most one slot takes, so the next
	// tag_dup cannot share the item.
	for (int i = 0; i < 254; ++i)
		copies.push_back(tag_dup(original));
	ASSERT_EQ(tag_pool_item_ref(original->items[0]), 255u);

	struct tag *extra = tag_dup(original);
	EXPECT_NE(extra->items[0], original->items[0]);
	EXPECT_STREQ(extra->items[0]->value, "Duplicated");
	EXPECT_EQ(extra->items[0]->type, TAG_ITEM_TITLE);
	EXPECT_EQ(tag_pool_item_ref(extra->items[0]), 1u);
	EXPECT_EQ(saved(extra), saved(original));
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_TITLE, "Duplicated", 10), 2u);

	// The next lookup reuses the copy with room rather than making a third.
	struct tag *more = tag_new();
	tag_add_item(more, TAG_ITEM_TITLE, "Duplicated");
	EXPECT_EQ(more->items[0], extra->items[0]);

	tag_free(more);
	tag_free(extra);
	// The original goes before its copies, which hold references of their own.
	tag_free(original);
	for (struct tag *tag : copies)
		tag_free(tag);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_TITLE, "Duplicated", 10), 0u);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ALBUM, "Other", 5), 0u);
}

TEST_F(tag_test, dup_keeps_time_and_order)
{
	EXPECT_EQ(tag_dup(nullptr), nullptr);

	struct tag *tag = tag_new();
	// 0 differs from the default of -1, so a copy that lost the time would show.
	tag->time = 0;
	tag_add_item(tag, TAG_ITEM_TITLE, "T");
	tag_add_item(tag, TAG_ITEM_ARTIST, "A");
	struct tag *copy = tag_dup(tag);
	EXPECT_EQ(copy->time, 0);
	EXPECT_EQ(copy->num_items, 2u);
	EXPECT_EQ(saved(copy), "Time: 0\nTitle: T\nArtist: A\n");
	tag_free(tag);
	tag_free(copy);

	struct tag *empty = tag_new();
	struct tag *empty_copy = tag_dup(empty);
	EXPECT_EQ(empty_copy->items, nullptr);
	EXPECT_EQ(empty_copy->time, -1);
	tag_free(empty);
	tag_free(empty_copy);
}

TEST_F(tag_test, merge_puts_the_added_items_first)
{
	struct tag *base = tag_new();
	base->time = 200;
	tag_add_item(base, TAG_ITEM_ARTIST, "A");
	tag_add_item(base, TAG_ITEM_TITLE, "T");
	struct tag *add = tag_new();
	add->time = 0;
	tag_add_item(add, TAG_ITEM_TITLE, "U");
	tag_add_item(add, TAG_ITEM_TITLE, "V");

	// The result takes all items of add, then those of base whose type add lacks: U and V, then A,
	// while T is dropped because add has titles. A time of 0 in add does not replace the 200 of
	// base; the 7 below does.
	struct tag *merged = tag_merge(base, add);
	EXPECT_EQ(merged->num_items, 3u);
	EXPECT_EQ(saved(merged), "Time: 200\nTitle: U\nTitle: V\nArtist: A\n");
	// Neither input changes.
	EXPECT_EQ(saved(base), "Time: 200\nArtist: A\nTitle: T\n");
	EXPECT_EQ(saved(add), "Time: 0\nTitle: U\nTitle: V\n");
	tag_free(merged);

	add->time = 7;
	merged = tag_merge(base, add);
	EXPECT_EQ(merged->time, 7);
	tag_free(merged);

	struct tag *empty = tag_new();
	merged = tag_merge(empty, empty);
	EXPECT_EQ(merged->items, nullptr);
	EXPECT_EQ(merged->time, -1);
	tag_free(merged);

	merged = tag_merge(base, empty);
	EXPECT_EQ(saved(merged), saved(base));
	tag_free(merged);

	// The patterns end before the null constant, so its spelling in the assertion message does not
	// matter.
	EXPECT_DEATH(tag_merge(nullptr, add), "base != ");
	EXPECT_DEATH(tag_merge(base, nullptr), "add != ");

	tag_free(empty);
	tag_free(base);
	tag_free(add);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_TITLE, "U", 1), 0u);
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_ARTIST, "A", 1), 0u);
}

std::string bulk_text(unsigned n)
{
	std::string text;
	for (unsigned i = 0; i < n; ++i)
		text += "Track: " + std::to_string(i) + "\n";
	return text;
}

TEST_F(tag_test, bulk_mode_keeps_every_item_in_order)
{
	// The sizes cover no item at all and both sides of 64; the outcome has to be the same for
	// each.
	for (const unsigned n : {0u, 1u, 63u, 64u, 65u, 70u}) {
		struct tag *tag = tag_new();
		tag_begin_add(tag);
		for (unsigned i = 0; i < n; ++i)
			tag_add_item(tag, TAG_ITEM_TRACK, std::to_string(i).c_str());
		tag_end_add(tag);

		EXPECT_EQ(tag->num_items, n);
		EXPECT_EQ(tag->items == nullptr, n == 0);
		EXPECT_EQ(saved(tag), bulk_text(n)) << n;

		// Items added after bulk mode extend the tag's own array.
		tag_add_item(tag, TAG_ITEM_TITLE, "after");
		EXPECT_EQ(saved(tag), bulk_text(n) + "Title: after\n") << n;
		tag_free(tag);
	}
	EXPECT_EQ(tag_pool_count_slots(TAG_ITEM_TRACK, "0", 1), 0u);
}

TEST_F(tag_test, bulk_mode_is_released_by_free)
{
	// Freed while still in the bulk buffer, and after it has outgrown it.
	for (const unsigned n : {3u, 70u}) {
		struct tag *tag = tag_new();
		tag_begin_add(tag);
		for (unsigned i = 0; i < n; ++i)
			tag_add_item(tag, TAG_ITEM_TRACK, std::to_string(i).c_str());
		tag_free(tag);

		// The bulk state is shared by all tags. If tag_free left it busy, this tag_begin_add would
		// fail its assertion.
		struct tag *next = tag_new();
		tag_begin_add(next);
		tag_add_item(next, TAG_ITEM_TITLE, "next");
		tag_end_add(next);
		EXPECT_EQ(saved(next), "Title: next\n") << n;
		tag_free(next);
	}
}

TEST_F(tag_test, bulk_mode_misuse_fails_assertions)
{
	struct tag *tag = tag_new();
	struct tag *other = tag_new();
	tag_add_item(other, TAG_ITEM_TITLE, "not empty");
	// Bulk mode starts only on a tag without items, and can end only after it was begun.
	EXPECT_DEATH(tag_begin_add(other), "tag->items == ");
	EXPECT_DEATH(tag_end_add(tag), "bulk.busy");

	// Stays open across the next death test, which needs the bulk state busy: only one tag at a
	// time may be in bulk mode.
	tag_begin_add(tag);
	struct tag *second = tag_new();
	EXPECT_DEATH(tag_begin_add(second), "!bulk.busy");
	tag_end_add(tag);

	tag_free(second);
	tag_free(other);
	tag_free(tag);
}

TEST_F(tag_test, save_prints_time_only_when_known)
{
	struct case_ {
		int32_t time;
		const char *lines;
	};
	const case_ cases[] = {
	        {-1, "Artist: A\nMUSICBRAINZ_TRACKID: id\n"},
	        {0, "Time: 0\nArtist: A\nMUSICBRAINZ_TRACKID: id\n"},
	        {321, "Time: 321\nArtist: A\nMUSICBRAINZ_TRACKID: id\n"},
	};
	for (const auto &c : cases) {
		struct tag *tag = tag_new();
		tag->time = c.time;
		tag_add_item(tag, TAG_ITEM_ARTIST, "A");
		tag_add_item(tag, TAG_ITEM_MUSICBRAINZ_TRACKID, "id");
		EXPECT_EQ(saved(tag), c.lines);
		tag_free(tag);
	}
}

TEST(tag_pool, init_and_deinit_pair)
{
	// Set here because this test does without the fixture, whose SetUp would already have created
	// the pool and made the first tag_pool_init fail.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	tag_pool_init();
	EXPECT_DEATH(tag_pool_init(), "tag_pool_lock == ");
	tag_pool_deinit();
	EXPECT_DEATH(tag_pool_deinit(), "tag_pool_lock != ");
}

} // namespace
} // namespace qlx
