// stored_playlist.h — named lists of songs kept as ".m3u" files in the playlist
// directory. Every operation reads or rewrites the file; nothing is cached. Main thread.
#pragma once
#include "queue/playlist_result.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qlx {

struct client;
struct playlist;
struct song;

// Write database songs with their absolute filesystem path instead of their URI.
extern bool playlist_saveAbsolutePaths;

struct stored_playlist_info {
	std::string name; // UTF-8, without ".m3u"
	time_t mtime;
};

// Reads "max_playlist_length" and "save_absolute_paths_in_playlists"; the stored
// playlists join the root's "lsinfo".
void spl_global_init();

// Any name without "/", newline or carriage return.
bool spl_valid_name(const char *name);

// The playlists in directory order; none without a playlist directory or when it
// cannot be read.
std::optional<std::vector<stored_playlist_info>> spl_list();
// "playlist: " and "Last-Modified: " for each stored playlist.
void spl_print_list(client *client, const std::vector<stored_playlist_info> &list);

// The entries' URIs (database songs and URIs with a scheme); none for an invalid name,
// without a playlist directory, or when the file cannot be read.
std::optional<std::vector<std::string>> spl_load(const char *name);

// One entry of a playlist file: a database song, or a URI with a scheme.
struct spl_entry {
	struct song *song; // nullptr for a URI
	std::string uri;   // empty for a song
};

// The entries of one playlist file, at most `max_length` of them: comments are
// skipped, a line with "://" is taken as it is, any other line is a filesystem path
// that must name a database song. Takes the database lock. The songs stay valid on the
// main thread until it next serves the update's removals.
std::vector<spl_entry> spl_parse(FILE *fp, unsigned max_length);
// The entry's URI.
std::string spl_entry_uri(const spl_entry &entry);

// "file: " per entry, or a database song's whole block when `detail` is set; false
// when the playlist cannot be loaded.
bool spl_print(client *client, const char *name, bool detail);

// One entry as the file stores it.
void playlist_print_song(FILE *fp, const struct song *song);
void playlist_print_uri(FILE *fp, const char *uri);

// Appends every entry to the queue; an entry that fails is tried once more with its
// backslashes made slashes.
enum playlist_result playlist_load_spl(struct playlist *playlist, const char *name);

// A new playlist from the queue, in position order. Never replaces an existing one.
enum playlist_result spl_save_queue(const char *name, const struct playlist *playlist);
inline enum playlist_result spl_save_playlist(const char *name, const struct playlist *playlist)
{
	return spl_save_queue(name, playlist);
}

// Replaces the playlist's file with these entries.
enum playlist_result spl_save(const std::vector<std::string> &list, const char *name);

enum playlist_result spl_append_song(const char *name, const struct song *song);
// A URI with a scheme, or the URI of a database song.
enum playlist_result spl_append_uri(const char *uri, const char *name);
enum playlist_result spl_clear(const char *name);
enum playlist_result spl_delete(const char *name);
enum playlist_result spl_remove_index(const char *name, unsigned position);
enum playlist_result spl_move_index(const char *name, unsigned from, unsigned to);
enum playlist_result spl_rename(const char *from, const char *to);

} // namespace qlx
