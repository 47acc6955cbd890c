// mapper.cpp — maps UTF-8 database paths to files on disk and back.
#define G_LOG_DOMAIN "mapper"
#include "db/mapper.h"

#include "core/free_with.h"
#include "db/directory.h"
#include "db/path_charset.h"
#include "db/song.h"

#include <glib.h>

#include <cassert>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include <sys/stat.h>

namespace qlx {

namespace {

// Keeps two configured base directories as process-wide strings and builds on-disk paths from
// them. On the way out, a name is converted to the filesystem character set and joined to its
// base; on the way back, map_fs_to_utf8 strips the base and converts the rest. mapper_init comes
// before the calls that assert a music directory, and mapper_finish frees both strings, so a
// pointer from map_spl_path ends with it.
char *music_dir; // without trailing slashes (but "/" stays "/")
size_t music_dir_length;
char *playlist_dir;

// Our own stat, not g_file_test: glib's may have a 32-bit time_t, and then fails for a
// directory dated after 2038.
bool is_directory(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The pieces joined as g_build_filename joins them (one slash between two pieces,
// empty pieces left out), in one allocation: the update maps every file it sees.
char *join_fs(std::initializer_list<std::string_view> pieces)
{
	// An upper bound: the terminator, then each piece with one slash. "/music", "a/b" and "c.ogg"
	// reserve 1 + 7 + 4 + 6 = 18 bytes, and "/music/a/b/c.ogg" fills 17.
	size_t size = 1;
	for (const std::string_view piece : pieces)
		size += piece.size() + 1;

	char *path = static_cast<char *>(g_malloc(size));
	size_t length = 0;
	for (std::string_view piece : pieces) {
		if (length > 0) {
			while (!piece.empty() && piece.front() == '/')
				piece.remove_prefix(1);
			if (piece.empty())
				continue;
			// Stops at one character, so a base of "/" keeps its slash and the test below adds no
			// second: "/" and "a" give "/a".
			while (length > 1 && path[length - 1] == '/')
				--length;
			if (path[length - 1] != '/')
				path[length++] = '/';
		}
		memcpy(path + length, piece.data(), piece.size());
		length += piece.size();
	}
	path[length] = '\0';
	return path;
}

} // namespace

void mapper_init(const char *music_directory, const char *playlist_directory)
{
	// Frees the strings of an earlier call and leaves both null, so a null argument below means
	// not configured.
	mapper_finish();

	if (music_directory != nullptr) {
		music_dir = g_strdup(music_directory);
		music_dir_length = strlen(music_dir);
		// Stripping the root's own slash would make every mapped path relative.
		while (music_dir_length > 1 && music_dir[music_dir_length - 1] == '/')
			music_dir[--music_dir_length] = '\0';

		if (!is_directory(music_dir))
			g_warning("music directory is not a directory: \"%s\"", music_dir);
	}

	if (playlist_directory != nullptr) {
		playlist_dir = g_strdup(playlist_directory);
		if (!is_directory(playlist_dir))
			g_warning("playlist directory is not a directory: \"%s\"", playlist_dir);
	}
}

void mapper_finish()
{
	g_free(music_dir);
	music_dir = nullptr;
	music_dir_length = 0;
	g_free(playlist_dir);
	playlist_dir = nullptr;
}

bool mapper_has_music_directory()
{
	return music_dir != nullptr;
}

char *map_uri_fs(const char *uri)
{
	assert(uri != nullptr);
	assert(*uri != '/');

	if (music_dir == nullptr)
		return nullptr;

	const unique_gchar uri_fs(utf8_to_fs_charset(uri));
	return g_build_filename(music_dir, uri_fs.get(), nullptr);
}

char *map_directory_fs(const directory *directory)
{
	assert(music_dir != nullptr);

	if (directory_is_root(directory))
		return g_strdup(music_dir);

	return map_uri_fs(directory->path);
}

char *map_directory_child_fs(const directory *directory, const char *name)
{
	assert(music_dir != nullptr);

	if (*name == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
	    strcmp(name, "..") == 0)
		return nullptr;

	// The root's empty piece is left out by join_fs, which gives music_dir/name with a single
	// slash.
	const char *parent = directory_is_root(directory) ? "" : directory->path;
	if (path_fs_charset_is_utf8())
		return join_fs({music_dir, parent, name});

	const unique_gchar parent_fs(utf8_to_fs_charset(parent));
	const unique_gchar name_fs(utf8_to_fs_charset(name));
	return join_fs({music_dir, parent_fs.get(), name_fs.get()});
}

char *map_song_fs(const song *song)
{
	assert(song_is_file(song));

	// A database song holds only its base name and needs the parent's path; any other local song
	// is already absolute and works without a music directory.
	if (song_in_database(song))
		return map_directory_child_fs(song->parent, song->url);

	return utf8_to_fs_charset(song->url);
}

char *map_fs_to_utf8(const char *path_fs)
{
	// The byte after the prefix must be a slash, or "/music2/a" would count as inside "/music".
	// For the base "/" the prefix has already consumed that slash.
	if (music_dir != nullptr && strncmp(path_fs, music_dir, music_dir_length) == 0 &&
	    (path_fs[music_dir_length] == '/' || music_dir_length == 1)) {
		path_fs += music_dir_length;
		while (*path_fs == '/')
			++path_fs;
	} else if (*path_fs == '/') {
		return nullptr;
	}

	return fs_charset_to_utf8(path_fs);
}

const char *map_spl_path()
{
	return playlist_dir;
}

char *map_spl_utf8_to_fs(const char *name)
{
	if (playlist_dir == nullptr)
		return nullptr;

	const unique_gchar filename(g_strconcat(name, ".m3u", nullptr));
	return g_build_filename(playlist_dir, filename.get(), nullptr);
}

} // namespace qlx
