// database.cpp — the root of the tree, the database lock, lookups, and loading, saving
// and checking the database file.
#define G_LOG_DOMAIN "database"
#include "db/database.h"

#include "core/free_with.h"
#include "db/db_file.h"
#include "db/db_hooks.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/stats.h"
#include "db/update.h"

#include <glib.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx {

namespace {

constexpr char DIRECTORY_INFO_BEGIN[] = "info_begin";
constexpr char DIRECTORY_INFO_END[] = "info_end";
constexpr char DB_FORMAT_VERSION[] = "qlx_version: ";
constexpr char DIRECTORY_FS_CHARSET[] = "fs_charset: ";
constexpr char DB_WRITER_VERSION[] = "0.16~git";

// The tree; see database.h for who may touch it when.
std::mutex db_mutex;

char *database_path;
directory *music_root;

// Written by whichever thread loads or saves, read by the main thread.
std::mutex db_mtime_mutex;
time_t db_mtime; // guarded by db_mtime_mutex

db_hooks hooks;

GQuark db_quark()
{
	return g_quark_from_static_string("database");
}

// A file that cannot be examined gives 0, the same value as before the first load. stat runs
// outside the mutex, so a slow disk does not hold up db_get_mtime.
void db_record_mtime()
{
	struct stat st;
	const time_t mtime = stat(database_path, &st) == 0 ? st.st_mtime : 0;
	const std::lock_guard lock(db_mtime_mutex);
	db_mtime = mtime;
}

// N includes the terminating NUL, hence N - 1: for "info_end" N is 9 and 8 characters are
// compared. The result points into `line`, so it lasts no longer than the line itself.
template <size_t N> const char *after(const char *line, const char (&prefix)[N])
{
	return strncmp(line, prefix, N - 1) == 0 ? line + N - 1 : nullptr;
}

bool db_load_header(db_line_reader &reader, GError **error_r)
{
	char *line = reader.next();
	if (line == nullptr) {
		g_set_error(error_r, db_quark(), 0, "Unexpected end of file");
		return false;
	}
	if (strcmp(g_strchomp(line), DIRECTORY_INFO_BEGIN) != 0) {
		g_set_error(error_r, db_quark(), 0, "Database corrupted");
		return false;
	}

	bool found_version = false;
	bool found_charset = false;
	// The two flags serve only to reject repeated lines. The version text is not compared with
	// anything, while the charset decides whether the file is used.
	while ((line = reader.next()) != nullptr && after(line, DIRECTORY_INFO_END) == nullptr) {
		g_strchomp(line);

		if (after(line, DB_FORMAT_VERSION) != nullptr) {
			if (found_version) {
				g_set_error(error_r, db_quark(), 0, "Duplicate version line");
				return false;
			}
			found_version = true;
		} else if (const char *charset = after(line, DIRECTORY_FS_CHARSET);
		           charset != nullptr) {
			if (found_charset) {
				g_set_error(error_r, db_quark(), 0, "Duplicate charset line");
				return false;
			}
			found_charset = true;

			const char *current = path_get_fs_charset();
			// Compared byte for byte, so "UTF-8" and "utf-8" count as different charsets and the
			// load fails.
			if (g_strcmp0(charset, current) != 0) {
				g_set_error(
				        error_r, db_quark(), 0,
				        "Existing database has charset \"%s\" instead of \"%s\"; "
				        "discarding database file",
				        charset, current);
				return false;
			}
		} else {
			g_set_error(error_r, db_quark(), 0, "Malformed line: %s", line);
			return false;
		}
	}

	return true;
}

// Writes the whole file to `fp`; false when the stream failed.
bool db_write(FILE *fp)
{
	fprintf(fp, "%s\n", DIRECTORY_INFO_BEGIN);
	fprintf(fp, "%s%s\n", DB_FORMAT_VERSION, DB_WRITER_VERSION);
	fprintf(fp, "%s%s\n", DIRECTORY_FS_CHARSET, path_get_fs_charset());
	fprintf(fp, "%s\n", DIRECTORY_INFO_END);

	// The order matters: fflush hands the stream's buffer to the kernel and only then can fsync
	// put all of it on disk. db_save relies on this before it renames the file.
	return directory_save(fp, music_root) && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
}

} // namespace

// The lock lasts as long as the returned object; a caller that drops the result unlocks at once.
std::unique_lock<std::mutex> db_lock()
{
	return std::unique_lock(db_mutex);
}

void db_set_hooks(const db_hooks &new_hooks)
{
	// Copied without a lock, so this must not run while another thread may be using the hooks.
	hooks = new_hooks;
}

const db_hooks &db_get_hooks()
{
	return hooks;
}

void db_init(const char *path)
{
	assert(database_path == nullptr && music_root == nullptr);

	// Path and root are set together or not at all; db_is_enabled and db_finish assert this
	// pairing.
	if (path != nullptr) {
		database_path = g_strdup(path);
		music_root = directory_new("", nullptr);
	}

	const std::lock_guard lock(db_mtime_mutex);
	db_mtime = 0;
}

void db_finish()
{
	assert((database_path == nullptr) == (music_root == nullptr));

	// The update job works on the tree, so it has to end before the root is freed. No lock is
	// taken for the freeing: no other thread may still be reading the tree.
	update_cancel();

	if (music_root != nullptr)
		directory_free(music_root);
	music_root = nullptr;
	g_free(database_path);
	database_path = nullptr;
}

void db_clear()
{
	assert(music_root != nullptr);

	// Held across both steps, so that a reader under the lock never meets the freed root. Pointers
	// into the old tree are invalid afterwards.
	const auto lock = db_lock();
	directory_free(music_root);
	music_root = directory_new("", nullptr);
}

bool db_is_enabled()
{
	assert((database_path == nullptr) == (music_root == nullptr));
	return music_root != nullptr;
}

directory *db_get_root()
{
	assert(music_root != nullptr);
	return music_root;
}

directory *db_get_directory(const char *uri)
{
	if (music_root == nullptr)
		return nullptr;
	if (uri == nullptr)
		return music_root;
	return directory_lookup_directory(music_root, uri);
}

song *db_get_song(const char *uri)
{
	g_debug("get song: %s", uri);

	if (music_root == nullptr)
		return nullptr;
	return directory_lookup_song(music_root, uri);
}

int db_walk(const char *uri, directory_song_fn song_fn, directory_dir_fn dir_fn, void *data)
{
	if (music_root == nullptr)
		return -1;

	// A nullptr uri gives the root here, so the song lookup below never receives nullptr.
	if (directory *directory = db_get_directory(uri); directory != nullptr)
		return directory_walk(directory, song_fn, dir_fn, data);

	if (song_fn != nullptr)
		if (song *song = db_get_song(uri); song != nullptr)
			return song_fn(song, data);

	return -1;
}

time_t db_get_mtime()
{
	const std::lock_guard lock(db_mtime_mutex);
	return db_mtime;
}

bool db_check()
{
	assert(database_path != nullptr);

	struct stat st;
	if (stat(database_path, &st) < 0) {
		// No file yet: it must be possible to create it.
		const unique_gchar dirname(g_path_get_dirname(database_path));

		if (stat(dirname.get(), &st) < 0) {
			g_warning("Couldn't stat parent directory of db file \"%s\": %s",
			          database_path, g_strerror(errno));
			return false;
		}
		if (!S_ISDIR(st.st_mode)) {
			g_warning("Couldn't create db file \"%s\" because the parent path is not "
			          "a directory",
			          database_path);
			return false;
		}
		// db_save creates its temporary file in this directory and renames it there, which takes
		// write permission on the directory itself.
		if (access(dirname.get(), R_OK | W_OK) != 0) {
			g_warning("Can't create db file in \"%s\": %s", dirname.get(),
			          g_strerror(errno));
			return false;
		}
		return true;
	}

	if (!S_ISREG(st.st_mode)) {
		g_warning("db file \"%s\" is not a regular file", database_path);
		return false;
	}
	if (access(database_path, R_OK | W_OK) != 0) {
		g_warning("Can't open db file \"%s\" for reading/writing: %s", database_path,
		          g_strerror(errno));
		return false;
	}
	return true;
}

bool db_load(GError **error_r)
{
	assert(database_path != nullptr);
	assert(music_root != nullptr);

	FILE *fp;
	do
		fp = fopen(database_path, "r");
	while (fp == nullptr && errno == EINTR);
	if (fp == nullptr) {
		// The error code is errno here, whereas the header errors use 0.
		g_set_error(error_r, db_quark(), errno, "Failed to open database file \"%s\": %s",
		            database_path, g_strerror(errno));
		return false;
	}

	bool success;
	{
		// One reader serves header and tree: it reads ahead in blocks, so bytes after the header
		// are already in its buffer and a second reader would miss them. The block ends its life
		// before the stream it reads from is closed.
		db_line_reader reader(fp);
		success = db_load_header(reader, error_r);
		if (success) {
			g_debug("reading DB");
			success = directory_load(reader, music_root, error_r);
		}
	}
	fclose(fp);

	// The root may be partly filled by now; db_clear replaces it. Statistics and the recorded time
	// change only after a complete load.
	if (!success)
		return false;

	stats_update();
	db_record_mtime();
	return true;
}

bool db_save()
{
	assert(database_path != nullptr);
	assert(music_root != nullptr);

	{
		// Only pruning and sorting change the tree. The writing below merely reads it, on the
		// thread that is its sole writer, so other readers need not wait for the disk.
		const auto lock = db_lock();
		g_debug("removing empty directories from DB");
		directory_prune_empty(music_root);
		g_debug("sorting DB");
		directory_sort(music_root);
	}

	g_debug("writing DB");

	// A new file renamed over the old one: a crash or a full disk leaves the old
	// database intact instead of a truncated one.
	const std::string tmp_path = std::string(database_path) + ".tmp";
	// O_TRUNC empties a leftover from an interrupted save, and O_NOFOLLOW makes the open fail if
	// the name is a symbolic link. The ".tmp" name keeps the file in the database's own directory,
	// as rename cannot cross file systems.
	int fd;
	do
		fd = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
		          0666);
	while (fd < 0 && errno == EINTR);
	FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
	if (fp == nullptr) {
		g_warning("unable to write to db file \"%s\": %s", database_path,
		          g_strerror(errno));
		// When fdopen failed there is no stream to close, so the descriptor is closed directly.
		// When open failed, nothing was created here to remove.
		if (fd >= 0) {
			close(fd);
			unlink(tmp_path.c_str());
		}
		return false;
	}
	// Only this thread writes the file: no lock per call, and few large writes.
	__fsetlocking(fp, FSETLOCKING_BYCALLER);
	// Has to precede the first output on the stream; with nullptr the library provides the buffer
	// itself.
	setvbuf(fp, nullptr, _IOFBF, 64 * 1024);

	const bool written = db_write(fp);
	// fclose may overwrite errno, so the write's own error is kept for the warning. The test below
	// calls fclose first, which closes the stream after a failed write too.
	const int write_errno = errno;
	// Not repeated on EINTR: the stream is gone after the first fclose whatever it
	// returned, and the data was already flushed and synced.
	if (fclose(fp) != 0 || !written) {
		g_warning("Failed to write to database file: %s",
		          g_strerror(written ? errno : write_errno));
		unlink(tmp_path.c_str());
		return false;
	}

	// rename swaps the file in one step: whoever opens the path finds either the complete old
	// database or the complete new one.
	if (rename(tmp_path.c_str(), database_path) < 0) {
		g_warning("Failed to write to database file: %s", g_strerror(errno));
		unlink(tmp_path.c_str());
		return false;
	}

	// Reached only once the new file is in place; a failed save keeps the earlier time.
	db_record_mtime();
	return true;
}

} // namespace qlx
