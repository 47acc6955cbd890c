// db_hooks.h — what the database needs from the modules above it (the playlist
// controller, the player, the stored playlists). Each sets its own entries at start-up
// (db_get_hooks, change the entry, db_set_hooks) and resets them when it goes down; an
// unset entry does nothing.
#pragma once

namespace qlx {

struct client;
struct song;

struct db_hooks {
	// Main thread, while the update thread waits: the update removes `song` from the
	// database; every queue entry of it must go, and the player must stop it if it
	// plays it (playlist_delete_song), before the song is freed.
	void (*song_deleted)(song *song) = nullptr;

	// Main thread: a finished update changed the database; every queue entry is to be
	// marked changed (playlist_increment_version_all).
	void (*database_changed)() = nullptr;

	// The player's total play time in seconds (getPlayerTotalPlayTime).
	double (*total_play_time)() = nullptr;

	// "lsinfo" of the root: the stored playlists, as "listplaylists" prints them.
	void (*print_stored_playlists)(client *client) = nullptr;
};

// Main thread, at start-up and shutdown.
void db_set_hooks(const db_hooks &hooks);
const db_hooks &db_get_hooks();

} // namespace qlx
