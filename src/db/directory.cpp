// directory.cpp — nodes of the database tree: lookups, pruning, sorting and walking.
#define G_LOG_DOMAIN "database"
#include "db/directory.h"

#include "db/song.h"
#include "db/song_print.h"
#include "protocol/client.h"

#include <glib.h>

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>

namespace qlx {

directory *directory_new(const char *path, directory *parent)
{
	assert(path != nullptr);
	assert((*path == '\0') == (parent == nullptr));

	const size_t length = strlen(path);
	// The extra byte is for the NUL: "a/b" needs 4 bytes behind the fixed fields. Zero-filling
	// makes both vectors valid and empty. The parent's children are not touched, so the caller has
	// to add the node there.
	auto *node =
	        static_cast<directory *>(g_malloc0(offsetof(struct directory, path) + length + 1));
	node->parent = parent;
	memcpy(node->path, path, length + 1);
	return node;
}

// The node is not taken out of its parent's children; a caller that keeps the parent must do that
// first, as directory_prune_empty does.
void directory_free(directory *directory)
{
	for (uint32_t i = 0; i < directory->songs.nr; ++i)
		song_free(directory->songs.base[i]);

	for (uint32_t i = 0; i < directory->children.nr; ++i)
		directory_free(directory->children.base[i]);

	songvec_destroy(&directory->songs);
	dirvec_destroy(&directory->children);
	g_free(directory);
}

const char *directory_get_name(const directory *directory)
{
	// The result points into path and lives as long as the node: "a/b/c" gives "c", the root gives
	// "".
	const char *slash = strrchr(directory->path, '/');
	return slash != nullptr ? slash + 1 : directory->path;
}

directory *directory_lookup_directory(directory *directory, const char *uri)
{
	if (*uri == '\0' || strcmp(uri, "/") == 0)
		return directory;

	// A copy, because each "/" is overwritten with a NUL to end one component. For "a/b" the loop
	// finds "a" among the children, then "b" among the children of "a".
	std::string rest(uri);
	struct directory *found = directory;
	size_t start = 0;
	for (;;) {
		const size_t slash = rest.find('/', start);
		const bool last = slash == std::string::npos;
		if (!last)
			rest[slash] = '\0';

		found = dirvec_find(&found->children, rest.c_str() + start);
		if (found == nullptr || last)
			return found;
		start = slash + 1;
	}
}

song *directory_lookup_song(directory *directory, const char *uri)
{
	const char *slash = strrchr(uri, '/');
	if (slash == nullptr)
		return songvec_find(&directory->songs, uri);

	// "a/b.ogg" is split into the directory "a" and the song "b.ogg"; for "/b.ogg" the parent is
	// "", which gives the starting directory.
	const std::string parent_uri(uri, slash);
	struct directory *parent = directory_lookup_directory(directory, parent_uri.c_str());
	if (parent == nullptr)
		return nullptr;

	return songvec_find(&parent->songs, slash + 1);
}

void directory_prune_empty(directory *directory)
{
	// Backwards, because dirvec_delete moves the later entries down: the indexes still to be
	// visited keep their entries.
	for (uint32_t i = directory->children.nr; i-- > 0;) {
		struct directory *child = directory->children.base[i];
		// The child is pruned before it is tested, so an "a" that held only an empty "a/b" goes as
		// well. The directory first passed in is itself kept.
		directory_prune_empty(child);

		if (directory_is_empty(child)) {
			// Unlinked before it is freed, so that the vector does not hold a dangling pointer.
			dirvec_delete(&directory->children, child);
			directory_free(child);
		}
	}
}

void directory_sort(directory *directory)
{
	dirvec_sort(&directory->children);
	songvec_sort(&directory->songs);

	for (uint32_t i = 0; i < directory->children.nr; ++i)
		directory_sort(directory->children.base[i]);
}

int directory_walk(directory *directory, directory_song_fn song_fn, directory_dir_fn dir_fn,
                   void *data)
{
	int ret = 0;

	if (dir_fn != nullptr) {
		ret = dir_fn(directory, data);
		if (ret < 0)
			return ret;
	}

	if (song_fn != nullptr) {
		ret = songvec_for_each(&directory->songs, song_fn, data);
		if (ret < 0)
			return ret;
	}

	struct directory *child;
	// dirvec_get takes and releases the vector lock for each entry. Holding that lock across the
	// recursion would deadlock, since the nested calls take the same non-recursive mutex.
	for (uint32_t i = 0; (child = dirvec_get(&directory->children, i)) != nullptr; ++i) {
		ret = directory_walk(child, song_fn, dir_fn, data);
		if (ret < 0)
			return ret;
	}

	return ret;
}

void directory_print(client *client, const directory *directory)
{
	struct directory *child;
	for (uint32_t i = 0; (child = dirvec_get(&directory->children, i)) != nullptr; ++i)
		client_printf(client, "directory: %s\n", child->path);

	songvec_print(client, &directory->songs);
}

} // namespace qlx
