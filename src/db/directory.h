// directory.h — a node of the database tree, mirroring a directory of the music
// directory (or a container file's virtual tracks). One allocation, zero-filled, the
// path stored inline. A node owns its songs and subdirectories.
//
// The update thread is the tree's only writer and changes it under the database
// lock; readers hold the same lock.
#pragma once
#include "db/dirvec.h"
#include "db/songvec.h"

#include <cstdint>

namespace qlx {

struct client;
struct song;

// The device of a pseudo-directory made from a container file, holding one virtual
// song per track. Its path and mtime are the container file's.
inline constexpr uint64_t DEVICE_CONTAINER = 0xFFFFFFFE;

struct directory {
	dirvec children;
	songvec songs;
	directory *parent; // nullptr only for the root
	int64_t mtime;     // when the directory was last scanned
	uint64_t inode;    // inode and device: valid only when stat is set
	uint64_t device;
	bool stat;
	// UTF-8, relative to the music directory, "/"-separated; "" for the root.
	char path[];
};

// path must be empty exactly for the root (parent == nullptr).
directory *directory_new(const char *path, directory *parent);

// Frees every song, every subdirectory recursively, and the node.
void directory_free(directory *directory);

inline bool directory_is_root(const directory *directory)
{
	return directory->parent == nullptr;
}

inline bool directory_is_empty(const directory *directory)
{
	return directory->children.nr == 0 && directory->songs.nr == 0;
}

// The last component of path.
const char *directory_get_name(const directory *directory);

// "" and "/" give the directory itself; nullptr when a component is missing.
directory *directory_lookup_directory(directory *directory, const char *uri);

// The song at a path relative to directory; nullptr when missing.
song *directory_lookup_song(directory *directory, const char *uri);

// Removes and frees, recursively, every subdirectory left without songs and children.
void directory_prune_empty(directory *directory);

// Sorts songs and subdirectories, recursively.
void directory_sort(directory *directory);

using directory_song_fn = int (*)(song *song, void *data);
using directory_dir_fn = int (*)(directory *directory, void *data);

// Pre-order: dir_fn on the directory, song_fn on each song, then each subdirectory
// (either callback may be nullptr). A negative result stops the walk and is returned;
// otherwise the result of the last call.
int directory_walk(directory *directory, directory_song_fn song_fn, directory_dir_fn dir_fn,
                   void *data);

// "directory: %s\n" per subdirectory, then each song as by song_print_info.
void directory_print(client *client, const directory *directory);

} // namespace qlx
