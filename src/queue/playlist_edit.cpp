// playlist_edit.cpp — editing the queue while keeping the current and the queued song
// right: every edit remembers the queued song, changes the queue, then re-queues, so
// the player's queued song is cancelled only when the next song really changed.
#define G_LOG_DOMAIN "playlist"
#include "queue/playlist.h"

#include "archive/archive_list.h"
#include "core/idle.h"
#include "core/uri.h"
#include "db/database.h"
#include "db/song.h"
#include "player/player_control.h"
#include "queue/playlist_internal.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <sys/stat.h>

namespace qlx {

namespace {

void playlist_increment_version(struct playlist *playlist)
{
	queue_increment_version(&playlist->queue);
	idle_add(IDLE_PLAYLIST);
}

// Removes the entries [start, end) in one pass; `queued_r` is the remembered queued
// song, dropped when the player no longer holds it. A deleted current song gives way to
// the first song after it that stays, as deleting the entries one by one would.
void playlist_delete_internal(struct playlist *playlist, unsigned start, unsigned end,
                              const struct song **queued_r)
{
	struct queue *queue = &playlist->queue;
	assert(start < end);
	assert(end <= queue_length(queue));

	const auto deleted = [&](unsigned order) {
		const unsigned position = queue_order_to_position(queue, order);
		return position >= start && position < end;
	};

	bool play = false;
	int current = playlist->current;
	if (current >= 0 && deleted(unsigned(current))) {
		if (playlist->playing) {
			play = getPlayerState() != PLAYER_STATE_PAUSE;
			playerWait();
			playlist->playing = false;
			playlist->queued = -1;
			*queued_r = nullptr;

			const int from = current;
			do
				current = queue_next_order(queue, unsigned(current));
			while (current >= 0 && current != from && deleted(unsigned(current)));
			if (current == from)
				current = -1;
		} else {
			current = -1;
		}
	} else if (*queued_r != nullptr) {
		for (unsigned position = start; position < end; ++position)
			if (queue_get(queue, position) == *queued_r) {
				// The player may be decoding it already: take it back before the
				// entry (and with it a song outside the database) is freed.
				pc_cancel();
				playlist->queued = -1;
				*queued_r = nullptr;
				break;
			}
	}

	// The current song's order index once the deleted ones are gone.
	if (current >= 0) {
		unsigned before = 0;
		for (unsigned order = 0; order < unsigned(current); ++order)
			before += deleted(order);
		current -= int(before);
	}

	for (unsigned position = start; position < end; ++position) {
		const struct song *song = queue_get(queue, position);
		if (!song_in_database(song))
			pc_song_deleted(song);
	}

	queue_delete_range(queue, start, end);

	playlist->current = current;
	if (play && current >= 0)
		playlist_play_order(playlist, current);
}

} // namespace

void playlist_clear(struct playlist *playlist)
{
	struct queue *queue = &playlist->queue;

	playlist_stop(playlist);

	for (unsigned i = 0; i < queue_length(queue); ++i) {
		const struct song *song = queue_get(queue, i);
		if (!song_in_database(song))
			pc_song_deleted(song);
	}

	queue_clear(queue);
	playlist->current = -1;

	playlist_increment_version(playlist);
}

enum playlist_result playlist_append_song(struct playlist *playlist, struct song *song,
                                          unsigned *added_id)
{
	struct queue *queue = &playlist->queue;

	if (queue_is_full(queue))
		return PLAYLIST_RESULT_TOO_LARGE;

	const struct song *queued = playlist_get_queued_song(playlist);

	const unsigned id = queue_append(queue, song);

	if (queue->random) {
		// A random place in the part of the order that is still to be played.
		const int start = playlist->queued >= 0 ? playlist->queued : playlist->current;
		if (unsigned(start + 1) < queue_length(queue))
			queue_shuffle_order_last(queue, unsigned(start + 1), queue_length(queue));
	}

	playlist_increment_version(playlist);
	playlist_update_queued_song(playlist, queued);

	if (added_id != nullptr)
		*added_id = id;
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result playlist_append_uri(struct playlist *playlist, const char *uri,
                                         unsigned *added_id)
{
	g_debug("add to playlist: %s", uri);

	// The song stays valid after the lock is released: the update thread frees a
	// removed song only after the main thread took it out of the queue.
	struct song *song;
	{
		const auto lock = db_lock();
		song = db_get_song(uri);
	}

	if (song == nullptr) {
		if (!uri_has_scheme(uri))
			return PLAYLIST_RESULT_NO_SUCH_SONG;
		song = song_remote_new(uri);
	}

	const enum playlist_result result = playlist_append_song(playlist, song, added_id);
	if (result != PLAYLIST_RESULT_SUCCESS && !song_in_database(song))
		song_free(song);
	return result;
}

enum playlist_result playlist_append_file(struct playlist *playlist, const char *path, int uid,
                                          unsigned *added_id)
{
	assert(path[0] == '/');

	// Only a local user, known by the socket's credentials, may add a file of its own.
	if (uid <= 0)
		return PLAYLIST_RESULT_DENIED;

	// A member inside an archive file does not exist for stat (a file stands where a
	// directory would): the archive file is the one checked.
	struct stat st;
	bool member = false;
	if (stat(path, &st) < 0) {
		if (errno != ENOTDIR)
			return PLAYLIST_RESULT_ERRNO;
		if (!archive_member_stat(path, &st)) {
			errno = ENOTDIR;
			return PLAYLIST_RESULT_ERRNO;
		}
		member = true;
	}

	if (st.st_uid != uid_t(uid) && (st.st_mode & 0444) != 0444)
		return PLAYLIST_RESULT_DENIED;

	// Reading anything but a regular file (a FIFO, a device) could block the main
	// thread; a "://" inside the path would make it look like a remote URI.
	if (!S_ISREG(st.st_mode) || uri_has_scheme(path))
		return PLAYLIST_RESULT_NO_SUCH_SONG;

	struct song *song = member ? song_archive_member_load(path) : song_file_load(path, nullptr);
	if (song == nullptr)
		return PLAYLIST_RESULT_NO_SUCH_SONG;

	const enum playlist_result result = playlist_append_song(playlist, song, added_id);
	if (result != PLAYLIST_RESULT_SUCCESS)
		song_free(song);
	return result;
}

enum playlist_result playlist_delete(struct playlist *playlist, unsigned position)
{
	if (position >= queue_length(&playlist->queue))
		return PLAYLIST_RESULT_BAD_RANGE;

	const struct song *queued = playlist_get_queued_song(playlist);

	playlist_delete_internal(playlist, position, position + 1, &queued);

	playlist_increment_version(playlist);
	playlist_update_queued_song(playlist, queued);
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result playlist_delete_id(struct playlist *playlist, unsigned id)
{
	const int position = queue_id_to_position(&playlist->queue, id);
	if (position < 0)
		return PLAYLIST_RESULT_NO_SUCH_SONG;

	return playlist_delete(playlist, unsigned(position));
}

enum playlist_result playlist_delete_range(struct playlist *playlist, unsigned start, unsigned end)
{
	const unsigned length = queue_length(&playlist->queue);
	if (start >= length)
		return PLAYLIST_RESULT_BAD_RANGE;

	if (end > length)
		end = length;
	if (start >= end)
		return PLAYLIST_RESULT_SUCCESS;

	const struct song *queued = playlist_get_queued_song(playlist);

	playlist_delete_internal(playlist, start, end, &queued);

	playlist_increment_version(playlist);
	playlist_update_queued_song(playlist, queued);
	return PLAYLIST_RESULT_SUCCESS;
}

void playlist_delete_song(struct playlist *playlist, const struct song *song)
{
	for (unsigned i = queue_length(&playlist->queue); i > 0; --i)
		if (queue_get(&playlist->queue, i - 1) == song)
			playlist_delete(playlist, i - 1);

	pc_song_deleted(song);
}

enum playlist_result playlist_move_range(struct playlist *playlist, unsigned start, unsigned end,
                                         int to)
{
	struct queue *queue = &playlist->queue;
	const unsigned length = queue_length(queue);

	// start < end also keeps a reversed range such as "3:2" from reaching the queue.
	if (start >= length || end == 0 || end > length || start >= end)
		return PLAYLIST_RESULT_BAD_RANGE;

	const unsigned count = end - start;
	const unsigned distance = to < 0 ? 0u - unsigned(to) : 0;
	if (to >= 0 && uint64_t(unsigned(to)) + count > length)
		return PLAYLIST_RESULT_BAD_RANGE;
	if (to < 0 && distance > length)
		return PLAYLIST_RESULT_BAD_RANGE;

	if (to >= 0 && unsigned(to) == start)
		return PLAYLIST_RESULT_SUCCESS;

	const int current_position = playlist_get_current_song(playlist);

	unsigned destination;
	if (to >= 0) {
		destination = unsigned(to);
	} else {
		// Relative to the current song: without one it names no place.
		if (current_position < 0)
			return PLAYLIST_RESULT_BAD_RANGE;

		const unsigned current = unsigned(current_position);
		if (current >= start && current < end)
			return PLAYLIST_RESULT_SUCCESS;

		// Counted in the list without the block, whose length + 1 gaps the block
		// can go into; wrapping past the end continues at the front.
		const unsigned rest = length - count;
		const unsigned current_in_rest = current < start ? current : current - count;
		destination = unsigned((uint64_t(current_in_rest) + distance) % (rest + 1));

		if (destination == start)
			return PLAYLIST_RESULT_SUCCESS;
	}

	const struct song *queued = playlist_get_queued_song(playlist);

	queue_move_range(queue, start, end, destination);

	if (!queue->random && current_position >= 0) {
		// Outside random mode the order index is the position: follow the song.
		const unsigned current = unsigned(current_position);
		if (current >= start && current < end)
			playlist->current = int32_t(current - start + destination);
		else if (current < start && current >= destination)
			playlist->current = int32_t(current + count);
		else if (current >= end && current < destination + count)
			playlist->current = int32_t(current - count);
	}

	playlist_increment_version(playlist);
	playlist_update_queued_song(playlist, queued);
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result playlist_move_id(struct playlist *playlist, unsigned id, int to)
{
	const int position = queue_id_to_position(&playlist->queue, id);
	if (position < 0)
		return PLAYLIST_RESULT_NO_SUCH_SONG;

	return playlist_move_range(playlist, unsigned(position), unsigned(position) + 1, to);
}

enum playlist_result playlist_swap_songs(struct playlist *playlist, unsigned position1,
                                         unsigned position2)
{
	struct queue *queue = &playlist->queue;
	if (position1 >= queue_length(queue) || position2 >= queue_length(queue))
		return PLAYLIST_RESULT_BAD_RANGE;

	const struct song *queued = playlist_get_queued_song(playlist);

	queue_swap(queue, position1, position2);

	if (queue->random) {
		// Each song keeps its place in the play order.
		const unsigned order1 = queue_position_to_order(queue, position1);
		const unsigned order2 = queue_position_to_order(queue, position2);
		std::swap(queue->order[order1], queue->order[order2]);
	} else if (playlist->current == int(position1)) {
		playlist->current = int32_t(position2);
	} else if (playlist->current == int(position2)) {
		playlist->current = int32_t(position1);
	}

	playlist_increment_version(playlist);
	playlist_update_queued_song(playlist, queued);
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result playlist_swap_songs_id(struct playlist *playlist, unsigned id1, unsigned id2)
{
	const int position1 = queue_id_to_position(&playlist->queue, id1);
	const int position2 = queue_id_to_position(&playlist->queue, id2);
	if (position1 < 0 || position2 < 0)
		return PLAYLIST_RESULT_NO_SUCH_SONG;

	return playlist_swap_songs(playlist, unsigned(position1), unsigned(position2));
}

void playlist_shuffle(struct playlist *playlist, unsigned start, unsigned end)
{
	struct queue *queue = &playlist->queue;

	if (end > queue_length(queue))
		end = queue_length(queue);
	if (start >= end || end - start < 2)
		return;

	const struct song *queued = playlist_get_queued_song(playlist);

	if (playlist->playing && playlist->current >= 0) {
		const unsigned current =
		        queue_order_to_position(queue, unsigned(playlist->current));
		if (current >= start && current < end) {
			// The playing song leads the range and stays out of the shuffle.
			queue_swap(queue, start, current);
			playlist->current = int32_t(
			        queue->random ? queue_position_to_order(queue, start) : start);
			++start;
		}
	} else if (!playlist->playing) {
		playlist->current = -1;
	}

	queue_shuffle_range(queue, start, end);

	playlist_increment_version(playlist);
	playlist_update_queued_song(playlist, queued);
}

} // namespace qlx
