// song.cpp — songs: creation, reading their tags from disk, their URIs.
#define G_LOG_DOMAIN "song"
#include "db/song.h"

#include "core/free_with.h"
#include "core/uri.h"
#include "db/directory.h"
#include "db/mapper.h"
#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "decoder/decoder_list.h"
#include "decoder/tag_ape.h"
#include "decoder/tag_id3.h"
#include "input/file_input_plugin.h"
#include "input/input_stdio.h"
#include "input/input_stream.h"

#include <glib.h>

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace qlx {

namespace {

// Creates songs and fills in their tags from disk. song_file_load allocates a song and runs
// song_file_update, which maps it to a path, asks the decoder plug-ins for its suffix in turn and,
// when the tag found has no items, tries the APE and ID3 readers. A stream opened by one step is
// reused by the next, and the song is changed only once reading is done. Struct and name share one
// block, so song_free releases the tag and then that block.
song *song_alloc(const char *url, directory *parent)
{
	assert(url != nullptr);
	const size_t length = strlen(url);
	assert(length > 0);

	auto *song = static_cast<struct song *>(g_malloc(offsetof(struct song, url) + length + 1));
	song->tag = nullptr;
	song->parent = parent;
	song->mtime = 0;
	memcpy(song->url, url, length + 1);
	return song;
}

// The tag of the first plug-in for the suffix that gives one. A plug-in that scans a
// stream reads `is`, opened once for it (*is_open) and then for the tag readers: a
// small file is read from disk once. `size` is what the file's stat gave.
struct tag *song_plugin_tag(const char *suffix, const char *path_fs, off_t size, input_stream *is,
                            bool *is_open)
{
	decoder_plugin_cursor cursor;
	for (const decoder_plugin *plugin = decoder_plugin_from_suffix(suffix, false, cursor);
	     plugin != nullptr; plugin = decoder_plugin_from_suffix(suffix, true, cursor)) {
		struct tag *tag = nullptr;
		// An open stream is rewound because an earlier plug-in may have moved it. If opening or
		// rewinding fails, the same plug-in's path reader gets its turn; if the stream reader
		// merely finds no tag, it does not.
		if (plugin->stream_tag_dup != nullptr &&
		    (*is_open ? input_stream_seek(is, 0, SEEK_SET)
		              : (*is_open = file_input_open_scan(is, path_fs, size))))
			tag = plugin->stream_tag_dup(path_fs, is);
		else if (plugin->tag_dup != nullptr)
			tag = plugin->tag_dup(path_fs);

		if (tag != nullptr)
			return tag;
	}
	return nullptr;
}

// The APE tag, else the ID3 tag, of the file; through the stream when it is open.
struct tag *song_items_tag(const char *path_fs, input_stream *is, bool is_open)
{
	FILE *file = is_open ? input_stream_fopen(is) : fopen(path_fs, "rb");
	if (file == nullptr)
		return nullptr;

	// Each reader seeks to where it looks.
	struct tag *tag = tag_ape_read(file);
	if (tag == nullptr)
		tag = tag_id3_read(file);
	fclose(file);
	return tag;
}

} // namespace

song *song_remote_new(const char *uri)
{
	return song_alloc(uri, nullptr);
}

song *song_file_new(const char *path, directory *parent)
{
	// A parent goes with a relative name and no parent with an absolute path; song_is_file and
	// map_song_fs depend on this pairing.
	assert((parent == nullptr) == (*path == '/'));
	return song_alloc(path, parent);
}

song *song_file_load(const char *path, directory *parent, const struct stat *st)
{
	assert(!uri_has_scheme(path));
	assert(strchr(path, '\n') == nullptr);

	song *song = song_file_new(path, parent);
	if (!song_file_update(song, st)) {
		song_free(song);
		return nullptr;
	}
	return song;
}

song *song_archive_member_load(const char *path)
{
	assert(path[0] == '/');
	assert(!uri_has_scheme(path));
	assert(strchr(path, '\n') == nullptr);

	const char *suffix = uri_get_suffix(path);
	decoder_plugin_cursor cursor;
	const decoder_plugin *plugin = decoder_plugin_from_suffix(suffix, false, cursor);
	if (plugin == nullptr)
		return nullptr;

	song *song = song_file_new(path, nullptr);
	// Begins with the plug-in found above, and the cursor carries the position onwards. Plug-ins
	// without a path reader are passed over.
	for (; plugin != nullptr && song->tag == nullptr;
	     plugin = decoder_plugin_from_suffix(suffix, true, cursor))
		if (plugin->tag_dup != nullptr)
			song->tag = plugin->tag_dup(path);
	return song;
}

bool song_file_update(song *song, const struct stat *known)
{
	assert(song_is_file(song));

	const char *suffix = uri_get_suffix(song->url);
	decoder_plugin_cursor cursor;
	// Returning here or at the failed mapping below leaves the old tag and mtime in place.
	if (decoder_plugin_from_suffix(suffix, false, cursor) == nullptr)
		return false;

	const unique_gchar path_fs(map_song_fs(song));
	if (path_fs == nullptr)
		return false;

	struct tag *tag = nullptr;
	struct stat st;
	if (known != nullptr)
		st = *known;
	// st is filled whenever this is true. Otherwise the tag stays null, so the song loses its old
	// tag but keeps its mtime.
	const bool regular =
	        (known != nullptr || stat(path_fs.get(), &st) == 0) && S_ISREG(st.st_mode);
	if (regular) {
		input_stream is;
		bool is_open = false;
		tag = song_plugin_tag(suffix, path_fs.get(), st.st_size, &is, &is_open);
		// An empty tag can still carry the playing time, which is moved to the replacement: time
		// 215 without items plus an ID3 title gives that title with time 215. Without a
		// replacement the empty tag stays and counts as success.
		if (tag != nullptr && tag_is_empty(tag)) {
			if (struct tag *items = song_items_tag(path_fs.get(), &is, is_open)) {
				items->time = tag->time;
				tag_free(tag);
				tag = items;
			}
		}
		if (is_open)
			input_stream_close(&is);
	}

	struct tag *old = song->tag;
	song->tag = tag;
	if (regular)
		song->mtime = static_cast<int64_t>(st.st_mtime);
	if (old != nullptr)
		tag_free(old);

	return song->tag != nullptr;
}

void song_free(song *song)
{
	if (song->tag != nullptr)
		tag_free(song->tag);
	g_free(song);
}

char *song_get_uri(const song *song)
{
	assert(*song->url != '\0');

	// No slash is put before a root song's name, since a leading slash marks a local file outside
	// the database. Parent "a/b" and "c.ogg" give "a/b/c.ogg".
	if (song->parent == nullptr || directory_is_root(song->parent))
		return g_strdup(song->url);

	return g_strconcat(song->parent->path, "/", song->url, nullptr);
}

} // namespace qlx
