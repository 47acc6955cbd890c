// playlist_control.cpp — starting, stopping, skipping and seeking.
#define G_LOG_DOMAIN "playlist"
#include "queue/playlist.h"

#include "core/free_with.h"
#include "core/idle.h"
#include "db/song.h"
#include "player/player_control.h"
#include "queue/playlist_internal.h"

#include <cassert>
#include <utility>

namespace qlx {

namespace {

// "previous" within this many seconds of the last one always steps back.
constexpr double PREVIOUS_REPEAT_SECONDS = 1.0;
// Up to this many seconds into a song, "previous" steps back instead of restarting it.
constexpr int PREVIOUS_RESTART_SECONDS = 10;

} // namespace

void playlist_play_order(struct playlist *playlist, int order, float seconds)
{
	assert(order >= 0 && queue_valid_order(&playlist->queue, unsigned(order)));

	playlist->playing = true;
	playlist->queued = -1;

	struct song *song = playlist_song_at_order(playlist, unsigned(order));
	const unique_gchar uri(song_get_uri(song));
	g_debug("play %i:\"%s\"", order, uri.get());

	playerPlay(song, seconds);
	playlist->current = order;
}

enum playlist_result playlist_play(struct playlist *playlist, int position)
{
	struct queue *queue = &playlist->queue;

	clearPlayerError();

	unsigned order;
	if (position == -1) {
		if (queue_is_empty(queue))
			return PLAYLIST_RESULT_SUCCESS;

		if (playlist->playing) {
			playerSetPause(false);
			return PLAYLIST_RESULT_SUCCESS;
		}

		order = playlist->current >= 0 ? unsigned(playlist->current) : 0;
	} else {
		if (position < 0 || unsigned(position) >= queue_length(queue))
			return PLAYLIST_RESULT_BAD_RANGE;

		order = queue_position_to_order(queue, unsigned(position));
	}

	if (queue->random) {
		// Move the chosen song to where playback goes on from, so that the rest of
		// the random order stays as it was.
		const unsigned to = playlist->playing ? unsigned(playlist->current) : 0;
		if (!playlist->playing)
			playlist->current = 0;
		std::swap(queue->order[to], queue->order[order]);
		order = to;
	}

	playlist->stop_on_error = false;
	playlist->error_count = 0;

	playlist_play_order(playlist, int(order));
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result playlist_play_id(struct playlist *playlist, int id)
{
	if (id == -1)
		return playlist_play(playlist, id);

	const int position = id < 0 ? -1 : queue_id_to_position(&playlist->queue, unsigned(id));
	if (position < 0)
		return PLAYLIST_RESULT_NO_SUCH_SONG;

	return playlist_play(playlist, position);
}

void playlist_stop(struct playlist *playlist)
{
	if (!playlist->playing)
		return;

	assert(playlist->current >= 0);

	g_debug("stop");
	playerWait();
	playlist->queued = -1;
	playlist->playing = false;

	// The next play starts a fresh random order from the same song.
	if (playlist->queue.random)
		playlist_reshuffle_keep_current(playlist);
}

void playlist_next(struct playlist *playlist)
{
	if (!playlist->playing)
		return;

	struct queue *queue = &playlist->queue;
	assert(!queue_is_empty(queue));
	assert(playlist->current >= 0);

	playlist->stop_on_error = false;

	// Taken before any reshuffle: consume deletes the song that was playing.
	const unsigned current_position =
	        queue_order_to_position(queue, unsigned(playlist->current));

	const int next_order = queue_next_order(queue, unsigned(playlist->current));
	if (next_order < 0) {
		// The end of the list, or of a single song.
		if (queue->single) {
			queue->single = false;
			idle_add(IDLE_OPTIONS);
		}
		playlist_stop(playlist);
		playlist->current = -1;
	} else {
		// Starting over in random mode: a new order for the new round (single mode
		// repeats the current song instead).
		if (next_order == 0 && queue->random && !queue->single)
			queue_shuffle_order(queue);

		playlist_play_order(playlist, next_order);
	}

	if (queue->consume)
		playlist_delete(playlist, current_position);
}

void playlist_previous(struct playlist *playlist)
{
	if (!playlist->playing)
		return;

	struct queue *queue = &playlist->queue;
	assert(playlist->current >= 0);

	const bool repeated =
	        playlist->previous_seen &&
	        g_timer_elapsed(playlist->previous_timer.get(), nullptr) < PREVIOUS_REPEAT_SECONDS;

	if (repeated || getPlayerElapsedTime() <= PREVIOUS_RESTART_SECONDS) {
		int order;
		if (playlist->current > 0)
			order = playlist->current - 1;
		else if (queue->repeat)
			order = int(queue_length(queue)) - 1;
		else
			order = 0;
		playlist_play_order(playlist, order);
	} else {
		// Far enough into the song: start it again.
		playlist_play_order(playlist, playlist->current);
	}

	g_timer_start(playlist->previous_timer.get());
	playlist->previous_seen = true;
}

enum playlist_result playlist_seek_song(struct playlist *playlist, unsigned position, float seconds)
{
	struct queue *queue = &playlist->queue;
	if (position >= queue_length(queue))
		return PLAYLIST_RESULT_BAD_RANGE;

	const unsigned order = queue_position_to_order(queue, position);

	clearPlayerError();
	playlist->stop_on_error = true;
	playlist->error_count = 0;

	// Another song is started at the target itself: started first and sought then, it
	// would let its beginning through. The player then holds no queued song.
	if (!playlist->playing || unsigned(playlist->current) != order) {
		playlist_play_order(playlist, int(order), seconds);
		// It could not start the song: queueing one now would start playback
		// again, and the stop event it posted is still to come.
		if (getPlayerState() == PLAYER_STATE_STOP)
			return PLAYLIST_RESULT_NOT_PLAYING;

		playlist_update_queued_song(playlist, nullptr);
		return PLAYLIST_RESULT_SUCCESS;
	}

	if (!pc_seek(playlist_song_at_order(playlist, order), seconds))
		// The player is stopped and was sent nothing: it still holds exactly what
		// `queued` says. Queueing a song now would start playback again, and the
		// stop event it posted is still to come.
		return PLAYLIST_RESULT_NOT_PLAYING;

	playlist->queued = -1;
	playlist_update_queued_song(playlist, nullptr);
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result playlist_seek_song_id(struct playlist *playlist, unsigned id, float seconds)
{
	const int position = queue_id_to_position(&playlist->queue, id);
	if (position < 0)
		return PLAYLIST_RESULT_NO_SUCH_SONG;

	return playlist_seek_song(playlist, unsigned(position), seconds);
}

} // namespace qlx
