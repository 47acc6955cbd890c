// playlist.h — the playlist controller: the one queue of the daemon coupled to the
// player. It knows which entry is current, whether the daemon plays, and which entry was
// handed to the player in advance (the queued song) for gapless and cross-faded changes.
//
// Main thread only. The player reports back through PIPE_EVENT_PLAYLIST (playlist_sync)
// and PIPE_EVENT_TAG (playlist_tag_changed), and through the `pc` record.
#pragma once
#include "core/free_with.h"
#include "queue/playlist_result.h"
#include "queue/queue.h"

#include <glib.h>

#include <cstdint>
#include <memory>

namespace qlx {

struct client;
struct locate_item_list;
struct song;

struct playlist {
	struct queue queue;

	// From the moment a song is started until the controller stops; stays true while
	// the player is paused.
	bool playing = false;

	// Set by a seek: a player error then stops playback instead of skipping the song.
	bool stop_on_error = false;

	// Songs in a row that ended with a player error.
	uint32_t error_count = 0;

	// Order index of the current song, -1 if none. Valid whenever `playing`.
	int32_t current = -1;

	// Order index of the song handed to the player with queueSong, -1 if none; -1
	// exactly when the player holds no queued song of ours.
	int32_t queued = -1;

	// Restarted by every "previous"; `previous_seen` tells whether one happened yet.
	std::unique_ptr<GTimer, free_with<g_timer_destroy>> previous_timer;
	bool previous_seen = false;
};

extern struct playlist g_playlist;

// g_playlist with a queue of "max_playlist_length" entries (default 16384); registers
// the player's events and the database's song-removal and change hooks.
void playlist_global_init();
void playlist_global_finish();

void playlist_init(struct playlist *playlist, unsigned max_length);
void playlist_finish(struct playlist *playlist);

unsigned playlist_get_length(const struct playlist *playlist);
uint32_t playlist_get_version(const struct playlist *playlist);
unsigned playlist_get_song_id(const struct playlist *playlist, unsigned position);
bool playlist_get_repeat(const struct playlist *playlist);
bool playlist_get_random(const struct playlist *playlist);
bool playlist_get_single(const struct playlist *playlist);
bool playlist_get_consume(const struct playlist *playlist);

// Position of the current song, or -1.
int playlist_get_current_song(const struct playlist *playlist);
// Position of the song that follows the current one by the modes, or -1.
int playlist_get_next_song(const struct playlist *playlist);
// The song the player holds as its next one; nullptr when not playing or none.
const struct song *playlist_get_queued_song(const struct playlist *playlist);

// Playback. A position or id of -1 means "none given": resume, or start from the
// current song (order 0 if none).
enum playlist_result playlist_play(struct playlist *playlist, int position);
enum playlist_result playlist_play_id(struct playlist *playlist, int id);
void playlist_play_order(struct playlist *playlist, int order, float seconds = 0);
void playlist_stop(struct playlist *playlist);
void playlist_next(struct playlist *playlist);
void playlist_previous(struct playlist *playlist);
enum playlist_result playlist_seek_song(struct playlist *playlist, unsigned position,
                                        float seconds);
enum playlist_result playlist_seek_song_id(struct playlist *playlist, unsigned id, float seconds);

// Modes; each raises the "options" idle event when the value changes.
void playlist_set_repeat(struct playlist *playlist, bool value);
void playlist_set_single(struct playlist *playlist, bool value);
void playlist_set_consume(struct playlist *playlist, bool value);
void playlist_set_random(struct playlist *playlist, bool value);

// Editing; each change increments the queue version and raises the "playlist" idle
// event. `added_id` (may be nullptr) receives the new entry's id.
void playlist_clear(struct playlist *playlist);
// A song outside the database becomes the queue's on success only.
enum playlist_result playlist_append_song(struct playlist *playlist, struct song *song,
                                          unsigned *added_id);
// A database song by its URI, else a remote song for a URI with a scheme.
enum playlist_result playlist_append_uri(struct playlist *playlist, const char *uri,
                                         unsigned *added_id);
// A local file outside the database, by absolute path, for the client with `uid`
// (-1 for TCP clients, which may not add local files).
enum playlist_result playlist_append_file(struct playlist *playlist, const char *path, int uid,
                                          unsigned *added_id);
enum playlist_result playlist_delete(struct playlist *playlist, unsigned position);
enum playlist_result playlist_delete_id(struct playlist *playlist, unsigned id);
// [start, end); an end beyond the queue is clamped.
enum playlist_result playlist_delete_range(struct playlist *playlist, unsigned start, unsigned end);
// The database drops `song`: every entry of it goes, and the player forgets it.
void playlist_delete_song(struct playlist *playlist, const struct song *song);
// A negative `to` places the block that many places after the current song, counted in
// the list without the block.
enum playlist_result playlist_move_range(struct playlist *playlist, unsigned start, unsigned end,
                                         int to);
enum playlist_result playlist_move_id(struct playlist *playlist, unsigned id, int to);
enum playlist_result playlist_swap_songs(struct playlist *playlist, unsigned position1,
                                         unsigned position2);
enum playlist_result playlist_swap_songs_id(struct playlist *playlist, unsigned id1, unsigned id2);
void playlist_shuffle(struct playlist *playlist, unsigned start, unsigned end);

// The player's events.
void playlist_tag_changed(struct playlist *playlist);
void playlist_sync(struct playlist *playlist);
// A database update changed songs: every entry counts as changed.
void playlist_increment_version_all(struct playlist *playlist);

// Printing. Each takes the database lock, since database songs' tags may be rewritten
// by an update meanwhile: call without it.
void playlist_print_uris(client *client, const struct playlist *playlist);
// [start, end) with end clamped; false when start lies beyond it.
bool playlist_print_info(client *client, const struct playlist *playlist, unsigned start,
                         unsigned end);
bool playlist_print_id(client *client, const struct playlist *playlist, unsigned id);
bool playlist_print_current(client *client, const struct playlist *playlist);
void playlist_print_find(client *client, const struct playlist *playlist,
                         const locate_item_list *list);
void playlist_print_search(client *client, const struct playlist *playlist,
                           const locate_item_list *list);
void playlist_print_changes_info(client *client, const struct playlist *playlist, uint32_t version);
void playlist_print_changes_position(client *client, const struct playlist *playlist,
                                     uint32_t version);

} // namespace qlx
