// song_sticker.h — stickers of database songs: type "song", the song's URI. Every song
// must be in the database. Main thread, with the database lock held where songs or
// directories of the tree are read (sticker_song_find looks songs up).
#pragma once
#include "db/sticker.h"

namespace qlx {

struct directory;
struct song;

std::optional<std::string> sticker_song_get_value(const song *song, const char *name);
bool sticker_song_set_value(const song *song, const char *name, const char *value);
bool sticker_song_delete(const song *song);
bool sticker_song_delete_value(const song *song, const char *name);
std::unique_ptr<sticker> sticker_song_get(const song *song);

using sticker_song_find_fn = void (*)(song *song, const char *value, void *data);
// Every song below `directory` with the sticker `name`; rows whose URI names no song
// there are skipped. Few are delivered in the database's row order, many in the tree's.
// The caller holds the database lock.
bool sticker_song_find(directory *directory, const char *name, sticker_song_find_fn callback,
                       void *data);

} // namespace qlx
