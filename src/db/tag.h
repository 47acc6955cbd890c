// tag.h — the metadata of one song or stream: a duration and an ordered list of typed
// text items interned in the tag pool.
//
// A tag being built belongs to one thread; a finished tag is not changed any more (a
// song gets a new tag by replacing its pointer). Every function here takes the pool
// lock itself where it touches the pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db/tag_print.h"

namespace qlx {

enum tag_type : uint32_t {
	TAG_ITEM_ARTIST,
	TAG_ITEM_ARTIST_SORT,
	TAG_ITEM_ALBUM,
	TAG_ITEM_ALBUM_ARTIST,
	TAG_ITEM_ALBUM_ARTIST_SORT,
	TAG_ITEM_TITLE,
	TAG_ITEM_TRACK,
	TAG_ITEM_NAME,
	TAG_ITEM_GENRE,
	TAG_ITEM_DATE,
	TAG_ITEM_COMPOSER,
	TAG_ITEM_PERFORMER,
	TAG_ITEM_COMMENT,
	TAG_ITEM_DISC,
	TAG_ITEM_MUSICBRAINZ_ARTISTID,
	TAG_ITEM_MUSICBRAINZ_ALBUMID,
	TAG_ITEM_MUSICBRAINZ_ALBUMARTISTID,
	TAG_ITEM_MUSICBRAINZ_TRACKID,

	TAG_NUM_OF_ITEM_TYPES
};

// What clients and the database file see, indexed by tag_type.
extern const char *const tag_item_names[TAG_NUM_OF_ITEM_TYPES];

// Types never stored; filled once by tag_lib_init.
extern bool ignore_tag_items[TAG_NUM_OF_ITEM_TYPES];

// One interned item, owned by the pool. The text follows the type inline; it is valid
// UTF-8 without bytes below 0x20. Packed because it sits unaligned inside its pool slot.
struct __attribute__((packed)) tag_item {
	tag_type type;
	char value[];
};

struct tag {
	int32_t time;     // whole seconds, -1 when unknown
	tag_item **items; // num_items pooled items in the order added; nullptr when empty
	uint32_t num_items;
};

// Reads "metadata_to_use"; called once after the configuration is loaded. A name that
// matches no type is fatal.
void tag_lib_init();

struct tag *tag_new();
void tag_free(struct tag *tag);
struct tag *tag_dup(const struct tag *tag); // nullptr gives nullptr

// A new tag: add's items, then base's items of the types add lacks; add's time if > 0.
struct tag *tag_merge(const struct tag *base, const struct tag *add);

inline bool tag_is_empty(const struct tag *tag)
{
	return tag->num_items == 0;
}

// The first item of that type, or nullptr.
const char *tag_get_value(const struct tag *tag, tag_type type);
bool tag_has_type(const struct tag *tag, tag_type type);

// Bulk mode for the database loader (main thread): items go into one shared buffer
// until tag_end_add. At most one tag is in bulk mode at any time; `tag` must be empty.
void tag_begin_add(struct tag *tag);
void tag_end_add(struct tag *tag);

// Appends the first `length` bytes of `value` (not necessarily NUL-terminated), cleaned
// to UTF-8 without control characters. Ignored types, nullptr and length 0 add nothing.
void tag_add_item_n(struct tag *tag, tag_type type, const char *value, size_t length);

inline void tag_add_item(struct tag *tag, tag_type type, const char *value)
{
	if (value != nullptr)
		tag_add_item_n(tag, type, value, strlen(value));
}

} // namespace qlx
