// stored_playlist.cpp — the ".m3u" files of the playlist directory.
#define G_LOG_DOMAIN "stored_playlist"
#include "queue/stored_playlist.h"

#include "core/conf.h"
#include "core/file_replace.h"
#include "core/free_with.h"
#include "core/idle.h"
#include "core/uri.h"
#include "db/database.h"
#include "db/db_hooks.h"
#include "db/mapper.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/song_print.h"
#include "protocol/client.h"
#include "queue/playlist.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx {

bool playlist_saveAbsolutePaths = false;

namespace {

constexpr unsigned DEFAULT_PLAYLIST_MAX_LENGTH = 1024 * 16;
constexpr char PLAYLIST_SUFFIX[] = ".m3u";
// sizeof counts the terminating zero, so this is 5 - 1 = 4.
constexpr size_t PLAYLIST_SUFFIX_LENGTH = sizeof(PLAYLIST_SUFFIX) - 1;
// Appending does not read the file: entries are taken to be at most this long, so a
// file of max_length times this many bytes counts as full.
constexpr off_t MAX_ENTRY_SIZE = 4096 + 1;

unsigned playlist_max_length = DEFAULT_PLAYLIST_MAX_LENGTH;

using unique_dir = std::unique_ptr<DIR, free_with<closedir>>;

// The file of a valid name; nullptr without a playlist directory.
char *spl_path(const char *name)
{
	return map_spl_utf8_to_fs(name);
}

// BAD_NAME or DISABLED for a name whose file cannot be reached, else SUCCESS with
// *path_r set.
enum playlist_result spl_check(const char *name, unique_gchar *path_r)
{
	if (!spl_valid_name(name))
		return PLAYLIST_RESULT_BAD_NAME;
	path_r->reset(spl_path(name));
	return *path_r == nullptr ? PLAYLIST_RESULT_DISABLED : PLAYLIST_RESULT_SUCCESS;
}

void spl_changed()
{
	idle_add(IDLE_STORED_PLAYLIST);
}

// Opens a file, trying again whenever a signal interrupts the call. Any other failure returns
// nullptr with fopen's errno left in place.
FILE *fopen_retry(const char *path, const char *mode)
{
	FILE *fp;
	do
		fp = fopen(path, mode);
	while (fp == nullptr && errno == EINTR);
	return fp;
}

// The database song of one path line, or nullptr. Under the database lock.
song *spl_path_line_song(const char *line)
{
	const unique_gchar utf8(map_fs_to_utf8(line));
	if (utf8 == nullptr)
		return nullptr;

	// The name is tried as written first, so a file whose real name contains a backslash is still
	// found.
	song *song = db_get_song(utf8.get());
	if (song == nullptr && strchr(utf8.get(), '\\') != nullptr) {
		// Playlists written on other systems separate directories with
		// backslashes.
		std::string slashed(utf8.get());
		std::replace(slashed.begin(), slashed.end(), '\\', '/');
		song = db_get_song(slashed.c_str());
	}
	return song;
}

// spl_load with the songs the entries name.
std::optional<std::vector<spl_entry>> spl_load_entries(const char *name)
{
	if (!spl_valid_name(name))
		return std::nullopt;

	const unique_gchar path(spl_path(name));
	if (path == nullptr)
		return std::nullopt;

	const unique_file fp(fopen_retry(path.get(), "r"));
	if (fp == nullptr)
		return std::nullopt;

	// spl_parse holds the database lock only while it reads, so the returned songs are used after
	// its release.
	return spl_parse(fp.get(), playlist_max_length);
}

// An edited playlist written back; only a change that reached the disk is announced.
enum playlist_result spl_rewrite(const std::vector<std::string> &list, const char *name)
{
	const enum playlist_result result = spl_save(list, name);
	if (result == PLAYLIST_RESULT_SUCCESS)
		spl_changed();
	return result;
}

void print_stored_playlists(client *client)
{
	if (const auto list = spl_list())
		spl_print_list(client, *list);
}

} // namespace

void spl_global_init()
{
	playlist_max_length =
	        config_get_positive(CONF_MAX_PLAYLIST_LENGTH, DEFAULT_PLAYLIST_MAX_LENGTH);
	playlist_saveAbsolutePaths = config_get_bool(CONF_SAVE_ABSOLUTE_PATHS, false);

	// The hooks are copied, changed in one place and set back, so that the ones already installed
	// survive.
	db_hooks hooks = db_get_hooks();
	hooks.print_stored_playlists = print_stored_playlists;
	db_set_hooks(hooks);
}

bool spl_valid_name(const char *name)
{
	return strchr(name, '/') == nullptr && strchr(name, '\n') == nullptr &&
	       strchr(name, '\r') == nullptr;
}

std::optional<std::vector<stored_playlist_info>> spl_list()
{
	const char *dir_path = map_spl_path();
	if (dir_path == nullptr)
		return std::nullopt;

	const unique_dir dir(opendir(dir_path));
	if (dir == nullptr)
		return std::nullopt;

	std::vector<stored_playlist_info> list;
	while (const dirent *ent = readdir(dir.get())) {
		const char *name = ent->d_name;
		const size_t length = strlen(name);
		// At least one character must precede the suffix: ".m3u" with length 4 is skipped, "a.m3u"
		// with length 5 passes. A newline in a name would break the line-based reply. The suffix
		// comparison is case-sensitive.
		if (length < PLAYLIST_SUFFIX_LENGTH + 1 || strchr(name, '\n') != nullptr ||
		    strcmp(name + length - PLAYLIST_SUFFIX_LENGTH, PLAYLIST_SUFFIX) != 0)
			continue;

		const unique_gchar path(g_build_filename(dir_path, name, nullptr));
		struct stat st;
		// stat follows symbolic links, so a link to a regular file is listed, while directories
		// and dangling links are not.
		if (stat(path.get(), &st) < 0 || !S_ISREG(st.st_mode))
			continue;

		const std::string base(name, length - PLAYLIST_SUFFIX_LENGTH);
		// A name that cannot be converted to UTF-8 is left out of the list.
		const unique_gchar utf8(fs_charset_to_utf8(base.c_str()));
		if (utf8 == nullptr)
			continue;

		list.push_back({utf8.get(), st.st_mtime});
	}
	return list;
}

void spl_print_list(client *client, const std::vector<stored_playlist_info> &list)
{
	for (const auto &info : list) {
		char timestamp[32];
		struct tm tm;
		// The time must be broken down in UTC because the format ends in a literal Z. A four-digit
		// year gives 20 characters plus the terminating zero, which fits the buffer.
		gmtime_r(&info.mtime, &tm);
		strftime(timestamp, sizeof(timestamp), "%FT%TZ", &tm);
		client_printf(client, "playlist: %s\nLast-Modified: %s\n", info.name.c_str(),
		              timestamp);
	}
}

std::string spl_entry_uri(const spl_entry &entry)
{
	if (entry.song == nullptr)
		return entry.uri;
	const unique_gchar uri(song_get_uri(entry.song));
	return uri.get();
}

std::vector<spl_entry> spl_parse(FILE *fp, unsigned max_length)
{
	std::vector<spl_entry> list;
	char *line = nullptr;
	size_t capacity = 0;

	// Held for the whole loop, as spl_path_line_song looks songs up in the database.
	const auto lock = db_lock();
	// The limit counts kept entries, not lines: comments and paths without a database song use up
	// none of it. The size is tested first, so a full list reads no further line.
	while (list.size() < max_length && getline(&line, &capacity, fp) >= 0) {
		if (line[0] == '#')
			continue;
		g_strchomp(line);

		if (strstr(line, "://") != nullptr)
			list.push_back({nullptr, line});
		else if (song *song = spl_path_line_song(line); song != nullptr)
			list.push_back({song, {}});
	}
	free(line);
	return list;
}

std::optional<std::vector<std::string>> spl_load(const char *name)
{
	const auto entries = spl_load_entries(name);
	if (!entries)
		return std::nullopt;

	std::vector<std::string> list;
	list.reserve(entries->size());
	for (const auto &entry : *entries)
		list.push_back(spl_entry_uri(entry));
	return list;
}

bool spl_print(client *client, const char *name, bool detail)
{
	const auto list = spl_load(name);
	if (!list)
		return false;

	// Taken after spl_load has returned, since spl_parse takes and releases the lock itself. It is
	// kept through the loop so that a song stays valid between its lookup and its printing.
	const auto lock = db_lock();
	for (const auto &uri : *list) {
		// Without detail no lookup is made and each entry gets the plain line, as does a URI that
		// the database lacks.
		const song *song = detail ? db_get_song(uri.c_str()) : nullptr;
		if (song != nullptr)
			song_print_info(client, song);
		else
			client_printf(client, "file: %s\n", uri.c_str());
	}
	return true;
}

// With absolute paths on, a database song is written as its filesystem path, and one without such
// a path writes no line. Other songs are written as their URI in the filesystem charset, the one
// spl_path_line_song converts from.
void playlist_print_song(FILE *fp, const struct song *song)
{
	if (playlist_saveAbsolutePaths && song_in_database(song)) {
		const unique_gchar path(map_song_fs(song));
		if (path != nullptr)
			fprintf(fp, "%s\n", path.get());
		return;
	}

	const unique_gchar uri(song_get_uri(song));
	const unique_gchar uri_fs(utf8_to_fs_charset(uri.get()));
	fprintf(fp, "%s\n", uri_fs.get());
}

// Makes the choice of playlist_print_song from the text alone. A URI with a scheme or a leading
// slash is only converted to the filesystem charset, while "a/b.ogg" goes through map_uri_fs when
// absolute paths are on. A nullptr from either writes no line.
void playlist_print_uri(FILE *fp, const char *uri)
{
	unique_gchar path(!playlist_saveAbsolutePaths || uri_has_scheme(uri) || uri[0] == '/'
	                          ? utf8_to_fs_charset(uri)
	                          : map_uri_fs(uri));
	if (path != nullptr)
		fprintf(fp, "%s\n", path.get());
}

enum playlist_result playlist_load_spl(struct playlist *playlist, const char *name)
{
	const auto list = spl_load_entries(name);
	if (!list)
		return PLAYLIST_RESULT_NO_SUCH_LIST;

	for (const auto &entry : *list) {
		// A song the reader found needs no second lookup.
		if (entry.song != nullptr
		            ? playlist_append_song(playlist, entry.song, nullptr) == PLAYLIST_RESULT_SUCCESS
		            : playlist_append_uri(playlist, entry.uri.c_str(), nullptr) ==
		                      PLAYLIST_RESULT_SUCCESS)
			continue;

		// For a database song this second try goes by URI instead of by pointer.
		std::string slashed = spl_entry_uri(entry);
		std::replace(slashed.begin(), slashed.end(), '\\', '/');
		if (playlist_append_uri(playlist, slashed.c_str(), nullptr) !=
		    PLAYLIST_RESULT_SUCCESS)
			g_warning("can't add file \"%s\"", slashed.c_str());
	}
	// Success means that the file was read; entries that could not be added have only been warned
	// about.
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result spl_save_queue(const char *name, const struct playlist *playlist)
{
	unique_gchar path;
	if (const auto result = spl_check(name, &path); result != PLAYLIST_RESULT_SUCCESS)
		return result;

	struct stat st;
	// lstat does not follow links, so even a dangling link counts as an existing playlist.
	if (lstat(path.get(), &st) == 0)
		return PLAYLIST_RESULT_LIST_EXISTS;

	file_replace fr;
	FILE *fp = file_replace_open(fr, path.get());
	if (fp == nullptr)
		return PLAYLIST_RESULT_ERRNO;

	for (unsigned i = 0; i < queue_length(&playlist->queue); ++i)
		playlist_print_song(fp, queue_get(&playlist->queue, i));

	// Another process may have created the playlist while this one was written.
	if (!file_replace_commit(fr, false))
		return errno == EEXIST ? PLAYLIST_RESULT_LIST_EXISTS : PLAYLIST_RESULT_ERRNO;

	spl_changed();
	return PLAYLIST_RESULT_SUCCESS;
}

// The name must already have passed spl_valid_name, as it has when spl_rewrite hands on a list
// from spl_load. Announcing the change is left to spl_rewrite.
enum playlist_result spl_save(const std::vector<std::string> &list, const char *name)
{
	const unique_gchar path(spl_path(name));
	if (path == nullptr)
		return PLAYLIST_RESULT_DISABLED;

	file_replace fr;
	FILE *fp = file_replace_open(fr, path.get());
	if (fp == nullptr)
		return PLAYLIST_RESULT_ERRNO;

	for (const auto &uri : list)
		playlist_print_uri(fp, uri.c_str());
	return file_replace_commit(fr) ? PLAYLIST_RESULT_SUCCESS : PLAYLIST_RESULT_ERRNO;
}

enum playlist_result spl_append_song(const char *name, const struct song *song)
{
	unique_gchar path;
	if (const auto result = spl_check(name, &path); result != PLAYLIST_RESULT_SUCCESS)
		return result;

	// Opening for append creates a missing file, so appending to an unknown name starts a new
	// playlist.
	const unique_file fp(fopen_retry(path.get(), "a"));
	if (fp == nullptr)
		return PLAYLIST_RESULT_ERRNO;

	struct stat st;
	if (fstat(fileno(fp.get()), &st) < 0)
		return PLAYLIST_RESULT_ERRNO;
	// With the default limit of 16384 entries, a file is full from 16384 * 4097 = 67125248 bytes;
	// one byte less divides to 16383 and still passes.
	if (st.st_size / MAX_ENTRY_SIZE >= off_t(playlist_max_length))
		return PLAYLIST_RESULT_TOO_LARGE;

	playlist_print_song(fp.get(), song);
	// Printing may only fill the stream's buffer. Flushing here brings a write error to light
	// before the change is announced.
	if (fflush(fp.get()) != 0)
		return PLAYLIST_RESULT_ERRNO;

	spl_changed();
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result spl_append_uri(const char *uri, const char *name)
{
	if (uri_has_scheme(uri)) {
		// A temporary song, freed on return; spl_append_song needs it only while writing the line.
		const std::unique_ptr<song, free_with<song_free>> song(song_remote_new(uri));
		return spl_append_song(name, song.get());
	}

	// The song stays valid without the lock: the update thread frees a removed song
	// only after the main thread has handled its removal.
	const song *song;
	{
		const auto lock = db_lock();
		song = db_get_song(uri);
	}
	if (song == nullptr)
		return PLAYLIST_RESULT_NO_SUCH_SONG;
	return spl_append_song(name, song);
}

enum playlist_result spl_clear(const char *name)
{
	unique_gchar path;
	if (const auto result = spl_check(name, &path); result != PLAYLIST_RESULT_SUCCESS)
		return result;

	// Opening for writing already empties the file, so nothing has to be written. A playlist that
	// does not exist yet is created empty.
	const unique_file fp(fopen_retry(path.get(), "w"));
	if (fp == nullptr)
		return PLAYLIST_RESULT_ERRNO;

	spl_changed();
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result spl_delete(const char *name)
{
	unique_gchar path;
	if (const auto result = spl_check(name, &path); result != PLAYLIST_RESULT_SUCCESS)
		return result;

	// No existence test is needed beforehand, since a missing file shows up as ENOENT.
	if (unlink(path.get()) < 0)
		return errno == ENOENT ? PLAYLIST_RESULT_NO_SUCH_LIST : PLAYLIST_RESULT_ERRNO;

	spl_changed();
	return PLAYLIST_RESULT_SUCCESS;
}

enum playlist_result spl_remove_index(const char *name, unsigned position)
{
	auto list = spl_load(name);
	if (!list)
		return PLAYLIST_RESULT_NO_SUCH_LIST;
	// Positions count the entries spl_load returned, not the lines of the file: after a leading
	// "#EXTM3U" line, position 0 is still the first song. An empty list refuses every position.
	if (position >= list->size())
		return PLAYLIST_RESULT_BAD_RANGE;

	list->erase(list->begin() + position);
	return spl_rewrite(*list, name);
}

enum playlist_result spl_move_index(const char *name, unsigned from, unsigned to)
{
	// A move onto itself succeeds without reading, rewriting or announcing anything.
	if (from == to)
		return PLAYLIST_RESULT_SUCCESS;

	auto list = spl_load(name);
	if (!list)
		return PLAYLIST_RESULT_NO_SUCH_LIST;
	if (from >= list->size() || to >= list->size())
		return PLAYLIST_RESULT_BAD_RANGE;

	// The target is the entry's index in the finished list. With A B C D, from 0 and to 2, erasing
	// leaves B C D and inserting at 2 gives B C A D. The largest target, 3, equals the shortened
	// length, so the entry goes to the end.
	std::string entry = std::move((*list)[from]);
	list->erase(list->begin() + from);
	list->insert(list->begin() + to, std::move(entry));
	return spl_rewrite(*list, name);
}

enum playlist_result spl_rename(const char *from, const char *to)
{
	if (!spl_valid_name(from) || !spl_valid_name(to))
		return PLAYLIST_RESULT_BAD_NAME;

	const unique_gchar from_path(spl_path(from));
	const unique_gchar to_path(spl_path(to));
	if (from_path == nullptr || to_path == nullptr)
		return PLAYLIST_RESULT_DISABLED;

	struct stat st;
	// The source must be a regular file or a link to one. For the target, lstat lets anything of
	// that name, even a dangling link, block the rename.
	if (stat(from_path.get(), &st) < 0 || !S_ISREG(st.st_mode))
		return PLAYLIST_RESULT_NO_SUCH_LIST;
	if (lstat(to_path.get(), &st) == 0)
		return PLAYLIST_RESULT_LIST_EXISTS;

	// The target may appear between the test above and this call, so the rename itself must refuse
	// to replace it; EEXIST then gives the same answer as the test.
	if (!rename_no_replace(from_path.get(), to_path.get()))
		return errno == EEXIST ? PLAYLIST_RESULT_LIST_EXISTS : PLAYLIST_RESULT_ERRNO;

	spl_changed();
	return PLAYLIST_RESULT_SUCCESS;
}

} // namespace qlx
