// playlist_internal.h — what the controller's source files share among themselves.
#pragma once
#include "queue/playlist.h"

namespace qlx {

inline struct song *playlist_song_at_order(const struct playlist *playlist, unsigned order)
{
	return queue_get(&playlist->queue, queue_order_to_position(&playlist->queue, order));
}

// Hands the player the song that now follows the current one, cancelling the queued
// song only when that changed. `prev` is playlist_get_queued_song from before the
// change.
void playlist_update_queued_song(struct playlist *playlist, const struct song *prev);

// Random mode: a fresh play order in which the current song keeps being current.
void playlist_reshuffle_keep_current(struct playlist *playlist);

} // namespace qlx
