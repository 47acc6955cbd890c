// playlist_print.cpp — the queue as protocol lines, under the database lock.
#define G_LOG_DOMAIN "playlist"
#include "queue/playlist.h"

#include "db/database.h"
#include "db/locate.h"
#include "queue/queue_print.h"

namespace qlx {

namespace {

// Sends queue entries to a client, picked by range, id, current song, match or version. The calls
// for an id and for the current song turn it into a position and go through playlist_print_info as
// a one-entry range, so they leave the bounds check and the locking to it. The two matching calls
// take the lock themselves and share print_matching, which therefore has to be entered with the
// lock held.
template <typename Match>
void print_matching(client *client, const struct playlist *playlist, Match match)
{
	const struct queue *queue = &playlist->queue;
	// Each match goes out as its own range [i, i + 1), so hits appear in list order, not play
	// order.
	for (unsigned i = 0; i < queue_length(queue); ++i)
		if (match(queue_get(queue, i)))
			queue_print_info(client, queue, i, i + 1);
}

} // namespace

void playlist_print_uris(client *client, const struct playlist *playlist)
{
	const auto lock = db_lock();
	queue_print_uris(client, &playlist->queue, 0, queue_length(&playlist->queue));
}

bool playlist_print_info(client *client, const struct playlist *playlist, unsigned start,
                         unsigned end)
{
	// Only `end` is clamped, so a large value means "to the end of the queue". With 10 entries, 8
	// to 20 prints positions 8 and 9, 10 to 20 is an empty range that still succeeds, and 11 to 20
	// fails.
	const unsigned length = queue_length(&playlist->queue);
	if (end > length)
		end = length;
	if (start > end)
		return false;

	const auto lock = db_lock();
	queue_print_info(client, &playlist->queue, start, end);
	return true;
}

bool playlist_print_id(client *client, const struct playlist *playlist, unsigned id)
{
	// The result is -1 for an id not in use, so the sign is tested before the cast to unsigned.
	const int position = queue_id_to_position(&playlist->queue, id);
	if (position < 0)
		return false;

	return playlist_print_info(client, playlist, unsigned(position), unsigned(position) + 1);
}

bool playlist_print_current(client *client, const struct playlist *playlist)
{
	const int position = playlist_get_current_song(playlist);
	if (position < 0)
		return false;

	return playlist_print_info(client, playlist, unsigned(position), unsigned(position) + 1);
}

void playlist_print_find(client *client, const struct playlist *playlist,
                         const locate_item_list *list)
{
	const auto lock = db_lock();
	print_matching(client, playlist,
	               [list](const struct song *song) { return locate_song_match(song, list); });
}

void playlist_print_search(client *client, const struct playlist *playlist,
                           const locate_item_list *list)
{
	// Folding happens once, before the lock is taken, and serves every song. The lambda holds only
	// the pointer, so the list is freed after the scan.
	locate_item_list *folded = locate_item_list_casefold(list);
	{
		const auto lock = db_lock();
		print_matching(client, playlist, [folded](const struct song *song) {
			return locate_song_search(song, folded);
		});
	}
	locate_item_list_free(folded);
}

void playlist_print_changes_info(client *client, const struct playlist *playlist, uint32_t version)
{
	const auto lock = db_lock();
	queue_print_changes_info(client, &playlist->queue, version);
}

void playlist_print_changes_position(client *client, const struct playlist *playlist,
                                     uint32_t version)
{
	const auto lock = db_lock();
	queue_print_changes_position(client, &playlist->queue, version);
}

} // namespace qlx
