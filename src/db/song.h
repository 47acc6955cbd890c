// song.h — one playable item: a file in the database, a local file outside it, or a
// remote URI. One allocation, the name stored inline behind the fixed fields.
//
// A database song belongs to its directory's songvec; any other song to the queue entry
// that holds it. Other threads copy what they need (the URI, the tag) under the
// database lock.
#pragma once
#include <cstdint>

#include <sys/stat.h>

namespace qlx {

struct directory;
struct tag;

struct song {
	struct tag *tag;   // owned, or nullptr
	directory *parent; // nullptr for a song outside the database
	int64_t mtime;     // of the file when its tag was read (UTC seconds); 0 if never
	// The base name inside `parent`; outside the database a URI with a scheme or an
	// absolute path. Never empty.
	char url[];
};

inline bool song_in_database(const song *song)
{
	return song->parent != nullptr;
}

inline bool song_is_file(const song *song)
{
	return song_in_database(song) || song->url[0] == '/';
}

// A song outside the database: no tag, mtime 0.
song *song_remote_new(const char *uri);

// A base name inside `parent`, or an absolute path when parent is nullptr. No tag
// is read.
song *song_file_new(const char *path, directory *parent);

// song_file_new followed by song_file_update; nullptr (the song freed) when that
// fails. path has no scheme and no newline.
song *song_file_load(const char *path, directory *parent, const struct stat *st = nullptr);

// A song for the member `path` inside an archive file, by absolute path; nullptr when
// no decoder plug-in claims the member's suffix. Its tag is what the plug-ins that
// read a path themselves find through the archive; none is no failure, since the
// member is no file to scan.
song *song_archive_member_load(const char *path);

// Re-reads a local song's tag and mtime from disk with the decoder plug-ins for its
// suffix, falling back to the APE and ID3 readers for a tag without items. True when
// the song has a tag afterwards. The new tag is read before the song is touched, and
// then tag and mtime are replaced together: callers hold the database lock around the
// call when other threads may see the song. `st`: the file's status, when the caller
// has just read it (the walk of an update reads it for every file anyway).
bool song_file_update(song *song, const struct stat *st = nullptr);

void song_free(song *song);

// The song's identity towards clients, stickers, the queue file and the player:
// "parent/url" below a non-root directory, else url. g_malloc'd.
char *song_get_uri(const song *song);

} // namespace qlx
