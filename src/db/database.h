// database.h — the database root, the database lock and the lookups by path that every
// other module uses to reach songs and directories.
//
// The update thread is the tree's only writer: it takes the database lock for each
// change (adding, removing or re-tagging a song, adding or removing a directory,
// pruning and sorting before a save) and never holds it while it waits for the main
// thread. Every other thread holds the lock while it reads songs, directories or tags
// of the tree, and copies what it keeps (a URI, a tag). The lock comes before the
// vector locks and the tag-pool lock; it is not recursive.
#pragma once
#include "db/directory.h"

#include <glib.h>

#include <ctime>
#include <mutex>

namespace qlx {

struct song;

std::unique_lock<std::mutex> db_lock();

// With a path, an empty root; with nullptr (no music directory) the database is
// disabled. Main thread, before any update.
void db_init(const char *path);
// Stops a running update job first, then frees the tree.
void db_finish();
// Replaces the root by a new empty one (start-up, after a failed load).
void db_clear();

bool db_is_enabled();

// The root; the database must be enabled.
directory *db_get_root();

// nullptr when disabled or missing; a nullptr uri gives the root.
directory *db_get_directory(const char *uri);
song *db_get_song(const char *uri);

// -1 when disabled. Over the directory the uri names (nullptr: the root) as by
// directory_walk; for a song, song_fn's result (-1 without song_fn); -1 when the uri
// names nothing. The caller holds the database lock.
int db_walk(const char *uri, directory_song_fn song_fn, directory_dir_fn dir_fn, void *data);

// The database file's modification time after the last load or save; 0 before.
time_t db_get_mtime();

// Whether the database file can be created or rewritten, with a warning when not.
// Used after a failed load.
bool db_check();

// Reads the database file into the (empty) root. Main thread, at start-up.
bool db_load(GError **error_r);

// Prunes and sorts the tree, then writes it to a temporary file that replaces the
// database file. Update thread (or while no update can run).
bool db_save();

} // namespace qlx
