// playlist.cpp — the controller's set-up, queries, the song queued in advance, the play
// modes and the player's events.
#define G_LOG_DOMAIN "playlist"
#include "queue/playlist.h"

#include "core/conf.h"
#include "core/event_pipe.h"
#include "core/idle.h"
#include "db/db_hooks.h"
#include "db/song.h"
#include "player/player_control.h"
#include "queue/playlist_internal.h"

#include <cassert>
#include <utility>

namespace qlx {

struct playlist g_playlist;

namespace {

constexpr unsigned DEFAULT_PLAYLIST_MAX_LENGTH = 1024 * 16;

void playlist_queue_song_order(struct playlist *playlist, unsigned order)
{
	assert(playlist->queue.length > order);

	playlist->queued = int32_t(order);

	struct song *song = playlist_song_at_order(playlist, order);
	const unique_gchar uri(song_get_uri(song));
	g_debug("queue song %i:\"%s\"", int(order), uri.get());

	queueSong(song);
}

// Whether the player's error is about the current or the queued song.
bool playlist_error_is_ours(const struct playlist *playlist)
{
	const struct song *errored = pc.errored_song.load();
	if (errored == nullptr)
		return true; // no song to tell by: take it as ours
	if (playlist->current >= 0 &&
	    errored == playlist_song_at_order(playlist, unsigned(playlist->current)))
		return true;
	return playlist->queued >= 0 &&
	       errored == playlist_song_at_order(playlist, unsigned(playlist->queued));
}

void playlist_event()
{
	playlist_sync(&g_playlist);
}

void tag_event()
{
	playlist_tag_changed(&g_playlist);
}

void database_song_deleted(struct song *song)
{
	playlist_delete_song(&g_playlist, song);
}

void database_changed()
{
	playlist_increment_version_all(&g_playlist);
}

} // namespace

void playlist_init(struct playlist *playlist, unsigned max_length)
{
	queue_init(&playlist->queue, max_length);
	playlist->playing = false;
	playlist->stop_on_error = false;
	playlist->error_count = 0;
	playlist->current = -1;
	playlist->queued = -1;
	playlist->previous_timer.reset(g_timer_new());
	playlist->previous_seen = false;
}

void playlist_finish(struct playlist *playlist)
{
	queue_finish(&playlist->queue);
	playlist->previous_timer.reset();
	playlist->current = -1;
	playlist->queued = -1;
	playlist->playing = false;
}

void playlist_global_init()
{
	playlist_init(&g_playlist,
	              config_get_positive(CONF_MAX_PLAYLIST_LENGTH, DEFAULT_PLAYLIST_MAX_LENGTH));

	event_pipe_register(PIPE_EVENT_TAG, tag_event);
	event_pipe_register(PIPE_EVENT_PLAYLIST, playlist_event);

	db_hooks hooks = db_get_hooks();
	hooks.song_deleted = database_song_deleted;
	hooks.database_changed = database_changed;
	db_set_hooks(hooks);
}

void playlist_global_finish()
{
	db_hooks hooks = db_get_hooks();
	hooks.song_deleted = nullptr;
	hooks.database_changed = nullptr;
	db_set_hooks(hooks);

	playlist_finish(&g_playlist);
}

unsigned playlist_get_length(const struct playlist *playlist)
{
	return queue_length(&playlist->queue);
}

uint32_t playlist_get_version(const struct playlist *playlist)
{
	return playlist->queue.version;
}

unsigned playlist_get_song_id(const struct playlist *playlist, unsigned position)
{
	return queue_position_to_id(&playlist->queue, position);
}

bool playlist_get_repeat(const struct playlist *playlist)
{
	return playlist->queue.repeat;
}

bool playlist_get_random(const struct playlist *playlist)
{
	return playlist->queue.random;
}

bool playlist_get_single(const struct playlist *playlist)
{
	return playlist->queue.single;
}

bool playlist_get_consume(const struct playlist *playlist)
{
	return playlist->queue.consume;
}

int playlist_get_current_song(const struct playlist *playlist)
{
	if (playlist->current < 0)
		return -1;
	return int(queue_order_to_position(&playlist->queue, unsigned(playlist->current)));
}

int playlist_get_next_song(const struct playlist *playlist)
{
	const struct queue *queue = &playlist->queue;
	if (playlist->current < 0)
		return -1;

	const unsigned current = unsigned(playlist->current);
	if (queue->single)
		return queue->repeat ? int(queue_order_to_position(queue, current)) : -1;
	if (current + 1 < queue_length(queue))
		return int(queue_order_to_position(queue, current + 1));
	if (queue->repeat)
		return int(queue_order_to_position(queue, 0));
	return -1;
}

const struct song *playlist_get_queued_song(const struct playlist *playlist)
{
	if (!playlist->playing || playlist->queued < 0)
		return nullptr;
	return playlist_song_at_order(playlist, unsigned(playlist->queued));
}

void playlist_reshuffle_keep_current(struct playlist *playlist)
{
	struct queue *queue = &playlist->queue;
	assert(queue->random);

	if (playlist->current < 0) {
		queue_shuffle_order(queue);
		return;
	}

	const unsigned position = queue_order_to_position(queue, unsigned(playlist->current));
	queue_shuffle_order(queue);
	playlist->current = int32_t(queue_position_to_order(queue, position));
}

void playlist_update_queued_song(struct playlist *playlist, const struct song *prev)
{
	if (!playlist->playing)
		return;

	struct queue *queue = &playlist->queue;
	assert(!queue_is_empty(&playlist->queue));
	assert((playlist->queued < 0) == (prev == ((void *)0)));
	assert(playlist->current >= 0);

	const int next_order = queue_next_order(queue, unsigned(playlist->current));

	// The play order starts over: a new one for the next round. Not in single mode,
	// where order 0 repeats the current song itself.
	if (next_order == 0 && queue->random && !queue->single)
		playlist_reshuffle_keep_current(playlist);

	const struct song *next_song =
	        next_order >= 0 ? playlist_song_at_order(playlist, unsigned(next_order)) : nullptr;

	if (prev != nullptr && next_song != prev) {
		pc_cancel();
		playlist->queued = -1;
	}

	if (next_order < 0)
		return;

	if (next_song == prev)
		playlist->queued = next_order;
	else
		playlist_queue_song_order(playlist, unsigned(next_order));
}

void playlist_sync(struct playlist *playlist)
{
	if (!playlist->playing)
		return;

	// The player has taken the queued song: it is the current one now.
	const auto queued_began = [playlist] {
		const unsigned old_current = unsigned(playlist->current);
		playlist->current = playlist->queued;
		playlist->queued = -1;

		if (playlist->queue.consume)
			playlist_delete(playlist,
			                queue_order_to_position(&playlist->queue, old_current));

		idle_add(IDLE_PLAYER);
	};

	if (getPlayerState() != PLAYER_STATE_STOP) {
		// Not told by next_song: the player clears it on its own at any time, also
		// when it drops the queued song as its run ends.
		if (playlist->queued >= 0 && pc.queued_begun.exchange(false))
			queued_began();

		if (playlist->queued < 0 && pc.next_song.load() == nullptr)
			playlist_update_queued_song(playlist, nullptr);
		return;
	}

	// The run may have played the queued song to its end as well before this event
	// was handled: go on after that song, not after the one before it.
	if (playlist->queued >= 0 && pc.queued_begun.exchange(false)) {
		// Consume's deletion must queue nothing here: a QUEUE would start the
		// stopped player on its own.
		playlist->playing = false;
		queued_began();
		playlist->playing = true;
	}

	// The player stopped: at the end of the list, or because the song failed.
	player_error error = getPlayerError();
	// The error stays until it is cleared: one about an earlier song does not make
	// this song a failure (a song that played to its end is none).
	if (error != PLAYER_ERROR_NONE && !playlist_error_is_ours(playlist))
		error = PLAYER_ERROR_NONE;
	if (error == PLAYER_ERROR_NONE)
		playlist->error_count = 0;
	else
		++playlist->error_count;

	if ((playlist->stop_on_error && error != PLAYER_ERROR_NONE) ||
	    error == PLAYER_ERROR_AUDIO || playlist->error_count >= queue_length(&playlist->queue))
		// Skipping would fail again (or every song has failed in a row).
		playlist_stop(playlist);
	else
		playlist_next(playlist);
}

void playlist_tag_changed(struct playlist *playlist)
{
	if (!playlist->playing)
		return;

	assert(playlist->current >= 0);
	queue_modify(&playlist->queue, unsigned(playlist->current));
	idle_add(IDLE_PLAYLIST);
}

void playlist_increment_version_all(struct playlist *playlist)
{
	queue_modify_all(&playlist->queue);
	idle_add(IDLE_PLAYLIST);
}

void playlist_set_repeat(struct playlist *playlist, bool value)
{
	if (value == playlist->queue.repeat)
		return;

	const struct song *queued = playlist_get_queued_song(playlist);
	playlist->queue.repeat = value;
	playlist_update_queued_song(playlist, queued);

	idle_add(IDLE_OPTIONS);
}

void playlist_set_single(struct playlist *playlist, bool value)
{
	if (value == playlist->queue.single)
		return;

	const struct song *queued = playlist_get_queued_song(playlist);
	playlist->queue.single = value;
	playlist_update_queued_song(playlist, queued);

	idle_add(IDLE_OPTIONS);
}

void playlist_set_consume(struct playlist *playlist, bool value)
{
	if (value == playlist->queue.consume)
		return;

	playlist->queue.consume = value;
	idle_add(IDLE_OPTIONS);
}

void playlist_set_random(struct playlist *playlist, bool value)
{
	struct queue *queue = &playlist->queue;
	if (value == queue->random)
		return;

	const struct song *queued = playlist_get_queued_song(playlist);
	queue->random = value;

	if (value) {
		queue_shuffle_order(queue);

		if (playlist->playing && playlist->current >= 0) {
			// Outside random mode the order index is the position.
			const unsigned position = unsigned(playlist->current);
			const unsigned order = queue_position_to_order(queue, position);
			std::swap(queue->order[0], queue->order[order]);
			playlist->current = 0;
		} else {
			playlist->current = -1;
		}
	} else {
		if (playlist->current >= 0)
			playlist->current = int32_t(
			        queue_order_to_position(queue, unsigned(playlist->current)));

		for (unsigned i = 0; i < queue_length(queue); ++i)
			queue->order[i] = i;
	}

	playlist_update_queued_song(playlist, queued);

	idle_add(IDLE_OPTIONS);
}

} // namespace qlx
