// locate.h — search criteria over songs: a list of (type, needle) pairs that must all
// hold, matched exactly ("find") or as case-insensitive substrings ("search").
#pragma once
#include <cstdint>

namespace qlx {

struct song;

// Criterion types beside the tag item types 0 to 17.
inline constexpr int8_t LOCATE_FILE = 28; // the song's URI
inline constexpr int8_t LOCATE_ANY = 38;  // the URI or any tag item

struct locate_item {
	int8_t type;
	char *needle; // owned
};

// One allocation: the count followed by the items.
struct locate_item_list {
	uint32_t length;
	locate_item items[];
};

// "file"/"filename", "any" or a tag type name, ASCII case-insensitively; -1 otherwise.
int locate_parse_type(const char *name);

// Pairs of (type name, needle); nullptr for an odd count or an unknown type name. No
// arguments give an empty list, which every song matches.
locate_item_list *locate_item_list_parse(char *argv[], unsigned argc);

// A copy with every needle case-folded, for locate_song_search.
locate_item_list *locate_item_list_casefold(const locate_item_list *list);

void locate_item_list_free(locate_item_list *list);

// Exact match of every criterion. An empty needle for a tag type holds when the tag has
// no item of that type; with the "any" type it holds for every song.
bool locate_song_match(const song *song, const locate_item_list *list);

// Substring match with a case-folded list (locate_item_list_casefold).
bool locate_song_search(const song *song, const locate_item_list *list);

} // namespace qlx
