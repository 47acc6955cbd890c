// song_sticker.cpp — the song layer over the generic sticker table.
#include "db/song_sticker.h"

#include "core/free_with.h"
#include "db/directory.h"
#include "db/song.h"

#include <cassert>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qlx {

namespace {

constexpr char STICKER_TYPE_SONG[] = "song";

unique_gchar song_uri(const song *song)
{
	assert(song != nullptr);
	assert(song_in_database(song));
	return unique_gchar(song_get_uri(song));
}

// Up to this many rows, each row's song is looked up (a linear search per path
// component); beyond, one walk over the songs below the directory is cheaper.
constexpr size_t FIND_LOOKUP_MAX_ROWS = 64;

struct find_data {
	struct directory *directory;
	std::string base; // "path/" below the root, "" for the root
	sticker_song_find_fn callback;
	void *data;
	std::vector<std::pair<std::string, std::string>> rows; // URI and value
	std::unordered_map<std::string_view, const std::string *> values; // by URI
	std::string uri;                                                  // a walk's buffer
};

void find_row(const char *uri, const char *value, void *user_data)
{
	auto *d = static_cast<find_data *>(user_data);

	// LIKE ignores ASCII case and reads "%" and "_" in the base as wildcards: only an
	// exact byte prefix is below the directory.
	if (strncmp(uri, d->base.c_str(), d->base.size()) == 0)
		d->rows.emplace_back(uri, value);
}

int find_song(song *song, void *user_data)
{
	auto *d = static_cast<find_data *>(user_data);
	if (directory_is_root(song->parent))
		d->uri.assign(song->url);
	else
		d->uri.assign(song->parent->path).append("/").append(song->url);

	if (const auto i = d->values.find(d->uri); i != d->values.end())
		d->callback(song, i->second->c_str(), d->data);
	return 0;
}

} // namespace

std::optional<std::string> sticker_song_get_value(const song *song, const char *name)
{
	return sticker_load_value(STICKER_TYPE_SONG, song_uri(song).get(), name);
}

bool sticker_song_set_value(const song *song, const char *name, const char *value)
{
	return sticker_store_value(STICKER_TYPE_SONG, song_uri(song).get(), name, value);
}

bool sticker_song_delete(const song *song)
{
	return sticker_delete(STICKER_TYPE_SONG, song_uri(song).get());
}

bool sticker_song_delete_value(const song *song, const char *name)
{
	return sticker_delete_value(STICKER_TYPE_SONG, song_uri(song).get(), name);
}

std::unique_ptr<sticker> sticker_song_get(const song *song)
{
	return sticker_load(STICKER_TYPE_SONG, song_uri(song).get());
}

bool sticker_song_find(directory *directory, const char *name, sticker_song_find_fn callback,
                       void *data)
{
	assert(directory != nullptr);

	find_data d{directory, directory->path, callback, data, {}, {}, {}};
	if (!d.base.empty())
		d.base += '/';

	if (!sticker_find(STICKER_TYPE_SONG, d.base.c_str(), name, find_row, &d))
		return false;

	// Rows whose URI names no song below the directory are skipped.
	if (d.rows.size() <= FIND_LOOKUP_MAX_ROWS) {
		for (const auto &[uri, value] : d.rows)
			if (song *song = directory_lookup_song(directory, uri.c_str() + d.base.size()))
				callback(song, value.c_str(), data);
		return true;
	}

	d.values.reserve(d.rows.size());
	for (const auto &[uri, value] : d.rows)
		d.values.emplace(uri, &value);
	directory_walk(directory, find_song, nullptr, &d);
	return true;
}

} // namespace qlx
