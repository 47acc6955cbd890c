// stats.h — database statistics and the daemon's uptime, for the "stats" command.
// Main thread.
#pragma once
#include <glib.h>

#include <cstdint>

namespace qlx {

struct client;

struct stats {
	GTimer *uptime_timer; // started by stats_global_init
	uint32_t songs;       // every song of the database
	long db_playtime;     // sum of the positive song durations, in seconds
	uint32_t artists;     // distinct "Artist" values over all items
	uint32_t albums;      // distinct "Album" values over all items
};

void stats_global_init();
void stats_global_finish();

// Recounts by walking the whole database (taking the database lock).
void stats_update();

const struct stats &stats_get();

// "artists:", "albums:", "songs:", "uptime:", "playtime:", "db_playtime:", "db_update:".
void stats_print(client *client);

} // namespace qlx
