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

#include <glib.h>

#include <cassert>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>

namespace qlx {

namespace {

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

// The tag of the first plug-in for the suffix that reads one.
struct tag *song_plugin_tag(const char *suffix, const char *path_fs)
{
	decoder_plugin_cursor cursor;
	for (const decoder_plugin *plugin = decoder_plugin_from_suffix(suffix, false, cursor);
	     plugin != nullptr; plugin = decoder_plugin_from_suffix(suffix, true, cursor)) {
		if (plugin->tag_dup == nullptr)
			continue;

		struct tag *tag = plugin->tag_dup(path_fs);
		if (tag != nullptr)
			return tag;
	}
	return nullptr;
}

} // namespace

song *song_remote_new(const char *uri)
{
	return song_alloc(uri, nullptr);
}

song *song_file_new(const char *path, directory *parent)
{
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

bool song_file_update(song *song, const struct stat *known)
{
	assert(song_is_file(song));

	const char *suffix = uri_get_suffix(song->url);
	decoder_plugin_cursor cursor;
	if (decoder_plugin_from_suffix(suffix, false, cursor) == nullptr)
		return false;

	const unique_gchar path_fs(map_song_fs(song));
	if (path_fs == nullptr)
		return false;

	struct tag *tag = nullptr;
	struct stat st;
	if (known != nullptr)
		st = *known;
	const bool regular =
	        (known != nullptr || stat(path_fs.get(), &st) == 0) && S_ISREG(st.st_mode);
	if (regular) {
		tag = song_plugin_tag(suffix, path_fs.get());
		if (tag != nullptr && tag_is_empty(tag)) {
			// One open for both readers: each seeks to where it looks.
			struct tag *other = nullptr;
			if (FILE *file = fopen(path_fs.get(), "rb"); file != nullptr) {
				other = tag_ape_read(file);
				if (other == nullptr)
					other = tag_id3_read(file);
				fclose(file);
			}
			if (other != nullptr) {
				other->time = tag->time;
				tag_free(tag);
				tag = other;
			}
		}
	}

	struct tag *old = song->tag;
	song->tag = tag;
	if (regular)
		song->mtime = static_cast<int32_t>(st.st_mtime);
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

	if (song->parent == nullptr || directory_is_root(song->parent))
		return g_strdup(song->url);

	return g_strconcat(song->parent->path, "/", song->url, nullptr);
}

} // namespace qlx
