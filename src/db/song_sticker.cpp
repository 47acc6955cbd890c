// song_sticker.cpp — the song layer over the generic sticker table.
#include "db/song_sticker.h"

#include "core/free_with.h"
#include "db/directory.h"
#include "db/song.h"

#include <cassert>
#include <cstring>
#include <string>

namespace qlx {

namespace {

constexpr char STICKER_TYPE_SONG[] = "song";

unique_gchar song_uri(const song *song)
{
	assert(song != nullptr);
	assert(song_in_database(song));
	return unique_gchar(song_get_uri(song));
}

struct find_data {
	struct directory *directory;
	std::string base; // "path/" below the root, "" for the root
	sticker_song_find_fn callback;
	void *data;
};

void find_row(const char *uri, const char *value, void *user_data)
{
	auto *d = static_cast<find_data *>(user_data);

	// LIKE ignores ASCII case and reads "%" and "_" in the base as wildcards: only an
	// exact byte prefix is below the directory.
	if (strncmp(uri, d->base.c_str(), d->base.size()) != 0)
		return;

	song *song = directory_lookup_song(d->directory, uri + d->base.size());
	if (song != nullptr)
		d->callback(song, value, d->data);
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

	find_data d{directory, directory->path, callback, data};
	if (!d.base.empty())
		d.base += '/';

	return sticker_find(STICKER_TYPE_SONG, d.base.c_str(), name, find_row, &d);
}

} // namespace qlx
