// db_utils.cpp — printing, searching and counting walks over the database.
#define G_LOG_DOMAIN "database"
#include "db/db_utils.h"

#include "core/strset.h"
#include "db/database.h"
#include "db/locate.h"
#include "db/song.h"
#include "db/song_print.h"
#include "db/tag.h"
#include "protocol/client.h"
#include "queue/playlist.h"
#include "queue/stored_playlist.h"

#include <cassert>
#include <vector>

namespace qlx {

namespace {

// The callbacks here get their context through the void pointer, which for this one and the next
// two is the client itself. Returning 0 keeps the walk going, since only a negative result stops
// it.
int print_directory_line(directory *directory, void *data)
{
	// The root's path is "", so a line for it would name nothing.
	if (!directory_is_root(directory))
		client_printf(static_cast<client *>(data), "directory: %s\n", directory->path);
	return 0;
}

int print_song_url(song *song, void *data)
{
	song_print_url(static_cast<client *>(data), song);
	return 0;
}

int print_song_info(song *song, void *data)
{
	song_print_info(static_cast<client *>(data), song);
	return 0;
}

// Lives on the caller's stack for one walk and only borrows the client and the list, so both must
// outlive that walk.
struct match_data {
	struct client *client;
	const locate_item_list *list;
};

int print_if_match(song *song, void *data)
{
	const auto &d = *static_cast<match_data *>(data);
	if (locate_song_match(song, d.list))
		song_print_info(d.client, song);
	return 0;
}

// The needles in d.list must already be folded by locate_item_list_casefold: the search folds only
// the song's side, so a needle left as "ABBA" would not be found even in "ABBA".
int print_if_search(song *song, void *data)
{
	const auto &d = *static_cast<match_data *>(data);
	if (locate_song_search(song, d.list))
		song_print_info(d.client, song);
	return 0;
}

// list comes first so that count_data{list} sets it and leaves both totals at 0.
struct count_data {
	const locate_item_list *list;
	int songs = 0;
	long playtime = 0;
};

int count_if_match(song *song, void *data)
{
	auto &d = *static_cast<count_data *>(data);
	if (!locate_song_match(song, d.list))
		return 0;

	++d.songs;
	// A song without a tag or a positive time still counts as a song. Three matches with times 200
	// and 0 and no tag at all give 3 songs and a playtime of 200.
	if (song->tag != nullptr && song->tag->time > 0)
		d.playtime += song->tag->time;
	return 0;
}

struct unique_data {
	struct client *client;
	int type;
	const locate_item_list *list;
	strset *values;
};

int collect_unique(song *song, void *data)
{
	auto &d = *static_cast<unique_data *>(data);
	if (!locate_song_match(song, d.list))
		return 0;

	// LOCATE_FILE is not a tag type, so it must be handled before the cast below; values is
	// nullptr in this case.
	if (d.type == LOCATE_FILE) {
		song_print_url(d.client, song);
		return 0;
	}

	if (song->tag == nullptr)
		return 0;

	const char *value = tag_get_value(song->tag, static_cast<tag_type>(d.type));
	// A missing item is stored as "", a value of its own: songs with "A", "A" and no item of the
	// type leave two entries, "A" and "".
	strset_add(d.values, value != nullptr ? value : "");
	return 0;
}

} // namespace

int printAllIn(client *client, const char *uri)
{
	const auto lock = db_lock();
	return db_walk(uri, print_song_url, print_directory_line, client);
}

int printInfoForAllIn(client *client, const char *uri)
{
	const auto lock = db_lock();
	return db_walk(uri, print_song_info, print_directory_line, client);
}

int findSongsIn(client *client, const char *uri, const locate_item_list *list)
{
	match_data data{client, list};
	const auto lock = db_lock();
	return db_walk(uri, print_if_match, nullptr, &data);
}

int searchForSongsIn(client *client, const char *uri, const locate_item_list *list)
{
	// Folded once for the whole walk, and before the lock is taken, so that the lock is held only
	// while the tree is read.
	locate_item_list *folded = locate_item_list_casefold(list);
	match_data data{client, folded};
	int ret;
	{
		const auto lock = db_lock();
		ret = db_walk(uri, print_if_search, nullptr, &data);
	}
	// The folded copy belongs to this function. The walk's result is kept in ret so that the copy
	// is freed after a failed walk too.
	locate_item_list_free(folded);
	return ret;
}

int searchStatsForSongsIn(client *client, const char *uri, const locate_item_list *list)
{
	count_data data{list};
	int ret;
	{
		const auto lock = db_lock();
		ret = db_walk(uri, count_if_match, nullptr, &data);
	}
	// After a failed walk no totals are printed; a URI that exists but has no match still gets
	// both lines, with 0.
	if (ret >= 0)
		client_printf(client, "songs: %i\nplaytime: %li\n", data.songs, data.playtime);
	return ret;
}

namespace {

// Holds borrowed song pointers in walk order, which is also the order they are appended in.
struct collect_data {
	const locate_item_list *list; // nullptr: every song
	std::vector<song *> songs;
};

int collect_song(song *song, void *data)
{
	auto &d = *static_cast<collect_data *>(data);
	if (d.list == nullptr || locate_song_match(song, d.list))
		d.songs.push_back(song);
	return 0;
}

// The songs are collected under the database lock and appended after it is released:
// appending may wait for the player, whose decoder may need the lock. They stay valid
// meanwhile, since the update thread frees a song only after the main thread (this
// one) has taken it out of the queue.
template <typename Append> int add_collected(const char *uri, const locate_item_list *list, Append append)
{
	collect_data data{list, {}};
	{
		const auto lock = db_lock();
		// Leaving here releases the lock through its scope, with nothing appended yet.
		if (db_walk(uri, collect_song, nullptr, &data) < 0)
			return -1;
	}

	for (song *song : data.songs) {
		// The first failure ends the loop, and the songs appended before it are not taken back
		// here.
		const enum playlist_result result = append(song);
		if (result != PLAYLIST_RESULT_SUCCESS)
			return result;
	}
	return PLAYLIST_RESULT_SUCCESS;
}

} // namespace

namespace {

enum playlist_result append_to_queue(song *song)
{
	return playlist_append_song(&g_playlist, song, nullptr);
}

} // namespace

int addAllIn(const char *uri)
{
	return add_collected(uri, nullptr, append_to_queue);
}

int findAddIn(const char *uri, const locate_item_list *list)
{
	return add_collected(uri, list, append_to_queue);
}

int addAllInToStoredPlaylist(const char *uri, const char *name)
{
	// Also when there is no song to add, an invalid name is an error.
	if (!spl_valid_name(name))
		return PLAYLIST_RESULT_BAD_NAME;
	// The lambda keeps only the pointer to name, which is enough because add_collected has
	// finished with it before this call returns.
	return add_collected(uri, nullptr, [name](song *song) { return spl_append_song(name, song); });
}

int listAllUniqueTags(client *client, int type, const locate_item_list *list)
{
	// A tag type later indexes tag_item_names, so it must be in range; LOCATE_FILE does not reach
	// that table.
	assert(type == LOCATE_FILE || (type >= 0 && type < int(TAG_NUM_OF_ITEM_TYPES)));

	unique_data data{client, type, list, type == LOCATE_FILE ? nullptr : strset_new()};

	// The set points at pooled item values: they must stay put until printed.
	const auto lock = db_lock();
	const int ret = db_walk(nullptr, collect_unique, nullptr, &data);

	if (data.values != nullptr) {
		strset_rewind(data.values);
		const char *value;
		while ((value = strset_next(data.values)) != nullptr)
			client_printf(client, "%s: %s\n", tag_item_names[type], value);
		strset_free(data.values);
	}
	return ret;
}

} // namespace qlx
