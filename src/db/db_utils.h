// db_utils.h — the database walks behind the browsing and searching commands. Main
// thread; each takes the database lock for the whole walk, so call them without it.
// Each returns the walk's result: -1 when the URI (nullptr: the whole database) names
// neither a directory nor a song.
#pragma once

namespace qlx {

struct client;
struct locate_item_list;

// "directory: " per directory below (not the root), "file: " per song, pre-order.
int printAllIn(client *client, const char *uri);
// The same with every song's whole block.
int printInfoForAllIn(client *client, const char *uri);

// The block of every song that matches exactly.
int findSongsIn(client *client, const char *uri, const locate_item_list *list);
// The block of every song that matches by case-insensitive substrings.
int searchForSongsIn(client *client, const char *uri, const locate_item_list *list);
// "songs: %i" and "playtime: %li" of the exact matches.
int searchStatsForSongsIn(client *client, const char *uri, const locate_item_list *list);

// Appends to the queue the song `uri` names, or every song below the directory it
// names (addAllIn), or every song that matches exactly (findAddIn): -1 when the URI
// names neither, else the result of the first append that failed, or success.
int addAllIn(const char *uri);
int findAddIn(const char *uri, const locate_item_list *list);
// The same into the stored playlist `name` (spl_append_song), stopping at the first
// failure.
int addAllInToStoredPlaylist(const char *uri, const char *name);

// Over the whole database, for the songs that match exactly: with LOCATE_FILE their
// "file: " lines; with a tag type the distinct values of the first item of that type
// ("" for a tagged song without one), in the string set's order.
int listAllUniqueTags(client *client, int type, const locate_item_list *list);

} // namespace qlx
