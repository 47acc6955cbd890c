// stats.cpp — counting songs, artists, albums and play time over the database.
#define G_LOG_DOMAIN "stats"
#include "db/stats.h"

#include "core/strset.h"
#include "db/database.h"
#include "db/db_hooks.h"
#include "db/song.h"
#include "db/tag.h"
#include "protocol/client.h"

#include <cassert>
#include <cinttypes>
#include <cmath>

namespace qlx {

namespace {

// Gathers the database totals and prints them together with uptime and play time. stats_update
// hands stats_collect_song to a database walk, which fills a visit_stats on the stack; the results
// are then copied into db_stats. stats_get and stats_print only read db_stats, so their counts are
// those of the last stats_update, or zero before the first.
struct stats db_stats;

struct visit_stats {
	uint32_t songs = 0;
	long playtime = 0;
	strset *artists;
	strset *albums;
};

int stats_collect_song(song *song, void *data)
{
	auto &v = *static_cast<visit_stats *>(data);
	++v.songs;

	const struct tag *tag = song->tag;
	// An untagged song is already in the song count by now; it just adds no duration, artist or
	// album.
	if (tag == nullptr)
		return 0;

	// An unknown duration is -1 and would lower the sum if it were added.
	if (tag->time > 0)
		v.playtime += tag->time;

	// Every item, not only the first of its type: two artists count twice.
	for (uint32_t i = 0; i < tag->num_items; ++i) {
		const tag_item *item = tag->items[i];
		if (item->type == TAG_ITEM_ARTIST)
			strset_add(v.artists, item->value);
		else if (item->type == TAG_ITEM_ALBUM)
			strset_add(v.albums, item->value);
	}
	return 0;
}

} // namespace

void stats_global_init()
{
	assert(db_stats.uptime_timer == nullptr);
	db_stats.uptime_timer = g_timer_new();
}

void stats_global_finish()
{
	assert(db_stats.uptime_timer != nullptr);
	g_timer_destroy(db_stats.uptime_timer);
	db_stats.uptime_timer = nullptr;
}

void stats_update()
{
	visit_stats v;
	v.artists = strset_new();
	v.albums = strset_new();

	{
		// The sets point at pooled item values: the tags must stay put until the
		// counts are taken.
		const auto lock = db_lock();
		db_walk(nullptr, stats_collect_song, nullptr, &v);

		db_stats.songs = v.songs;
		db_stats.db_playtime = v.playtime;
		db_stats.artists = strset_size(v.artists);
		db_stats.albums = strset_size(v.albums);
	}

	strset_free(v.artists);
	strset_free(v.albums);
}

const struct stats &stats_get()
{
	return db_stats;
}

void stats_print(client *client)
{
	const auto &hooks = db_get_hooks();
	// The play time hook is optional; without it the playtime line shows 0.
	const double play_time = hooks.total_play_time != nullptr ? hooks.total_play_time() : 0;
	const double uptime = db_stats.uptime_timer != nullptr
	                              ? g_timer_elapsed(db_stats.uptime_timer, nullptr)
	                              : 0;

	// Uptime is cut to whole seconds while play time is rounded: 59.7 prints as 59 for the one and
	// 60 for the other.
	client_printf(client,
	              "artists: %u\n"
	              "albums: %u\n"
	              "songs: %i\n"
	              "uptime: %li\n"
	              "playtime: %li\n"
	              "db_playtime: %li\n"
	              "db_update: %" PRId64 "\n",
	              db_stats.artists, db_stats.albums, static_cast<int>(db_stats.songs),
	              static_cast<long>(uptime), static_cast<long>(std::lround(play_time)),
	              db_stats.db_playtime, static_cast<int64_t>(db_get_mtime()));
}

} // namespace qlx
