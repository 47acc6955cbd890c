// mapper.h — maps the daemon's UTF-8 paths (relative to the music directory) to files
// on disk and back, and names stored-playlist files. Set up once on the main thread
// at start-up, read-only afterwards, so any thread may map.
//
// Every char * result is g_malloc'd; nullptr means there is no file for it.
#pragma once

namespace qlx {

struct directory;
struct song;

// Either directory may be nullptr (not configured). A path that is no existing
// directory is only a warning.
void mapper_init(const char *music_directory, const char *playlist_directory);
void mapper_finish();

// Without a music directory the database is disabled.
bool mapper_has_music_directory();

// A relative UTF-8 URI to an absolute path in the filesystem character set; nullptr
// without a music directory.
char *map_uri_fs(const char *uri);

// The root maps to the music directory itself. Needs a music directory.
char *map_directory_fs(const directory *directory);

// The file `name` inside directory; nullptr for "", ".", ".." and names with "/".
char *map_directory_child_fs(const directory *directory, const char *name);

// A database song or a local file outside the database (song_is_file).
char *map_song_fs(const song *song);

// A path given by a client or found in a stored playlist, to a UTF-8 path relative to
// the music directory: nullptr for an absolute path outside it.
char *map_fs_to_utf8(const char *path_fs);

// The playlist directory (borrowed), or nullptr.
const char *map_spl_path();

// The file of the stored playlist `name`: the playlist directory joined with
// name + ".m3u"; nullptr without a playlist directory.
char *map_spl_utf8_to_fs(const char *name);

} // namespace qlx
