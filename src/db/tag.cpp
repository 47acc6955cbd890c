// tag.cpp — tags, their items in the pool, bulk mode and the choice of kept types.
#define G_LOG_DOMAIN "tag"
#include "db/tag.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/conf.h"
#include "core/free_with.h"
#include "db/tag_internal.h"
#include "db/tag_pool.h"

namespace qlx {

// Builds, copies, merges and frees tags whose items live in the shared tag pool. tag_add_item_n
// drops ignored types, cleans the text, makes room in the item array and takes a pooled item;
// tag_free gives each item back. Between tag_begin_add and tag_end_add the array is the static
// bulk buffer, recognised by comparing tag->items with bulk.items. The pool functions do not lock
// for themselves, so callers here hold tag_pool_lock around them, and tag_pool_init must have run
// before.
const char *const tag_item_names[TAG_NUM_OF_ITEM_TYPES] = {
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

bool ignore_tag_items[TAG_NUM_OF_ITEM_TYPES];

namespace {

constexpr unsigned BULK_MAX = 64;

// The database loader fills one tag after another; this buffer spares it a
// reallocation per item. Main thread only.
struct {
	bool busy;
	// The tag in bulk mode, so that freeing it ends bulk mode even after it has
	// outgrown the buffer.
	const struct tag *owner;
	tag_item *items[BULK_MAX];
} bulk;

size_t items_size(uint32_t num_items)
{
	return num_items * sizeof(tag_item *);
}

void bulk_release()
{
	bulk.busy = false;
	bulk.owner = nullptr;
}

} // namespace

void tag_lib_init()
{
	std::fill(std::begin(ignore_tag_items), std::end(ignore_tag_items), false);
	// Without the setting, comments are the one type left out.
	ignore_tag_items[TAG_ITEM_COMMENT] = true;

	const char *value = config_get_string(CONF_METADATA_TO_USE, nullptr);
	if (value == nullptr)
		return;

	// The setting turns the default round: all types are ignored and each listed one is switched
	// back on, so "artist,title" keeps just those two.
	std::fill(std::begin(ignore_tag_items), std::end(ignore_tag_items), true);
	if (g_ascii_strcasecmp(value, "none") == 0)
		return;

	// The loop cuts the list by writing NULs over the commas, so it works on its own copy.
	const unique_gchar copy(g_strdup(value));
	char *rest = copy.get();
	while (rest != nullptr) {
		char *piece = rest;
		char *comma = strchr(rest, ',');
		if (comma != nullptr) {
			*comma = 0;
			rest = comma + 1;
		} else {
			rest = nullptr;
		}

		// Empty pieces, as in "artist,,title", are skipped. Others are compared whole apart from
		// case, blanks included.
		if (*piece == 0)
			continue;

		bool found = false;
		for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i) {
			if (g_ascii_strcasecmp(piece, tag_item_names[i]) == 0) {
				ignore_tag_items[i] = false;
				found = true;
				break;
			}
		}

		// g_error ends the process, so an unknown name stops start-up.
		if (!found)
			g_error("error parsing metadata item \"%s\"", piece);
	}
}

struct tag *tag_new()
{
	auto *tag = static_cast<struct tag *>(g_malloc(sizeof(struct tag)));
	tag->time = -1;
	tag->items = nullptr;
	tag->num_items = 0;
	return tag;
}

void tag_free(struct tag *tag)
{
	g_assert(tag != nullptr);

	{
		const std::lock_guard lock(*tag_pool_lock);
		for (uint32_t i = 0; i < tag->num_items; ++i)
			tag_pool_put_item(tag->items[i]);
	}

	// The bulk buffer is static and must not reach g_free.
	if (tag->items != bulk.items)
		g_free(tag->items);
	if (bulk.busy && bulk.owner == tag)
		bulk_release();

	g_free(tag);
}

struct tag *tag_dup(const struct tag *tag)
{
	if (tag == nullptr)
		return nullptr;

	struct tag *ret = tag_new();
	ret->time = tag->time;
	ret->num_items = tag->num_items;
	ret->items = ret->num_items > 0
	                     ? static_cast<tag_item **>(g_malloc(items_size(ret->num_items)))
	                     : nullptr;

	const std::lock_guard lock(*tag_pool_lock);
	// The returned pointer has to be stored: when an item's count is full, the pool answers with a
	// second copy instead of the same item.
	for (uint32_t i = 0; i < tag->num_items; ++i)
		ret->items[i] = tag_pool_dup_item(tag->items[i]);

	return ret;
}

struct tag *tag_merge(const struct tag *base, const struct tag *add)
{
	g_assert(base != nullptr);
	g_assert(add != nullptr);

	struct tag *ret = tag_new();
	ret->time = add->time > 0 ? add->time : base->time;

	// An upper bound, reached when no base item is dropped; the array is shrunk at the end
	// otherwise.
	const uint32_t max_items = base->num_items + add->num_items;
	if (max_items == 0)
		return ret;

	ret->items = static_cast<tag_item **>(g_malloc(items_size(max_items)));

	const std::lock_guard lock(*tag_pool_lock);

	for (uint32_t i = 0; i < add->num_items; ++i)
		ret->items[ret->num_items++] = tag_pool_dup_item(add->items[i]);

	for (uint32_t i = 0; i < base->num_items; ++i) {
		tag_item *item = base->items[i];
		// Types are replaced as a whole, not item by item: base with Artist A and Title T, merged
		// with add holding Artists B and C, gives B, C, T, which is 3 of the 4 places reserved.
		if (tag_has_type(add, item->type))
			continue;
		ret->items[ret->num_items++] = tag_pool_dup_item(item);
	}

	if (ret->num_items != max_items)
		ret->items =
		        static_cast<tag_item **>(g_realloc(ret->items, items_size(ret->num_items)));

	return ret;
}

const char *tag_get_value(const struct tag *tag, tag_type type)
{
	g_assert(type < TAG_NUM_OF_ITEM_TYPES);

	for (uint32_t i = 0; i < tag->num_items; ++i)
		if (tag->items[i]->type == type)
			return tag->items[i]->value;

	return nullptr;
}

bool tag_has_type(const struct tag *tag, tag_type type)
{
	return tag_get_value(tag, type) != nullptr;
}

void tag_begin_add(struct tag *tag)
{
	g_assert(!bulk.busy);
	g_assert(tag != nullptr);
	g_assert(tag->items == nullptr);
	g_assert(tag->num_items == 0);

	bulk.busy = true;
	bulk.owner = tag;
	tag->items = bulk.items;
}

void tag_end_add(struct tag *tag)
{
	// False when the tag has outgrown the buffer; its array is then already its own.
	if (tag->items == bulk.items) {
		g_assert(tag->num_items <= BULK_MAX);

		if (tag->num_items > 0) {
			tag->items = static_cast<tag_item **>(g_malloc(items_size(tag->num_items)));
			memcpy(tag->items, bulk.items, items_size(tag->num_items));
		} else {
			// Left pointing at the buffer, an empty tag would seem to be in bulk mode and share
			// the array with the next one.
			tag->items = nullptr;
		}
	}

	g_assert(bulk.busy);
	bulk_release();
}

char *tag_patch_utf8(const char *value, size_t length)
{
	char *patched = static_cast<char *>(g_malloc(length + 1));
	memcpy(patched, value, length);
	patched[length] = 0;
	const char *p = patched;
	const char *const end = patched + length;
	const char *stop;

	// Each pass replaces the one byte at which validation stops and resumes right after it, so the
	// length stays the same: the bytes 'a', 0xFF, 'b' become "a?b".
	while (!g_utf8_validate(p, end - p, &stop)) {
		*const_cast<char *>(stop) = '?';
		p = stop + 1;
	}

	return patched;
}

namespace {

char *fix_utf8(const char *value, size_t length)
{
	if (g_utf8_validate(value, length, nullptr))
		return nullptr;

	// Most text that is not UTF-8 is Latin-1, and that converts always.
	char *converted =
	        g_convert(value, length, "utf-8", "iso-8859-1", nullptr, nullptr, nullptr);
	if (converted != nullptr)
		return converted;

	return tag_patch_utf8(value, length);
}

bool has_control(const char *value, size_t length)
{
	// The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
	// control characters.
	for (size_t i = 0; i < length; ++i)
		if (static_cast<unsigned char>(value[i]) < 0x20)
			return true;
	return false;
}

// Printable ASCII needs neither fix, and is what most items are: one pass instead of a
// UTF-8 validation and a control scan.
bool is_printable_ascii(const char *value, size_t length)
{
	unsigned char bad = 0;
	for (size_t i = 0; i < length; ++i) {
		const auto c = static_cast<unsigned char>(value[i]);
		// Collects the result without leaving early, which keeps the loop free of branches.
		bad |= static_cast<unsigned char>((c < 0x20) | (c >= 0x80));
	}
	return bad == 0;
}

} // namespace

char *tag_fix_value(const char *value, size_t length)
{
	if (is_printable_ascii(value, length))
		return nullptr;

	char *fixed = fix_utf8(value, length);
	if (fixed != nullptr) {
		value = fixed;
		// Conversion can lengthen the text: the Latin-1 byte 0xE9 becomes the two bytes 0xC3 0xA9.
		length = strlen(value);
	}

	if (!has_control(value, length))
		return fixed;

	// value may still be the caller's constant text, so the blanks go into a copy. Overwriting
	// bytes below 0x20 cannot split a UTF-8 sequence, whose bytes are all 0x80 or more.
	char *cleared = g_strndup(value, length);
	for (size_t i = 0; i < length; ++i)
		if (static_cast<unsigned char>(cleared[i]) < 0x20)
			cleared[i] = ' ';

	g_free(fixed);
	return cleared;
}

void tag_add_item_n(struct tag *tag, tag_type type, const char *value, size_t length)
{
	g_assert(tag != nullptr);
	g_assert(type < TAG_NUM_OF_ITEM_TYPES);

	if (ignore_tag_items[type] || value == nullptr || length == 0)
		return;

	// Must outlive the pool call below, since value may point into it until the pool has copied
	// the text.
	const unique_gchar fixed(tag_fix_value(value, length));
	if (fixed != nullptr) {
		value = fixed.get();
		length = strlen(value);
	}

	const uint32_t i = tag->num_items++;

	// Outside bulk mode the array grows by one place per item, starting from nullptr. In bulk mode
	// the 64th item triggers the move: i is 63, so 63 pointers are copied and the new one takes
	// the last place.
	if (tag->items != bulk.items) {
		tag->items =
		        static_cast<tag_item **>(g_realloc(tag->items, items_size(tag->num_items)));
	} else if (tag->num_items >= BULK_MAX) {
		// The buffer is full: the tag continues on its own heap array.
		g_assert(bulk.busy);
		tag->items = static_cast<tag_item **>(g_malloc(items_size(tag->num_items)));
		memcpy(tag->items, bulk.items, items_size(i));
	}

	const std::lock_guard lock(*tag_pool_lock);
	tag->items[i] = tag_pool_get_item(type, value, length);
}

} // namespace qlx
