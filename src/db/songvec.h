// songvec.h — the vector of a directory's songs. One global lock guards the arrays
// and counts of every songvec (not the songs themselves), so each call is atomic
// against the update thread; it is never held while a callback runs.
#pragma once
#include <cstdint>

namespace qlx {

struct song;

struct songvec {
	song **base; // exactly nr entries; nullptr when empty
	uint32_t nr;
};

// Start-up and shutdown: create and free the lock.
void songvec_init();
void songvec_deinit();

// The song whose url is `name`, searched from the last entry to the first.
song *songvec_find(const songvec *sv, const char *name);

// Appends; the vector is unsorted until the next songvec_sort.
void songvec_add(songvec *sv, song *add);

// Removes that entry keeping the order of the others (it is not freed). Its former
// index, or -1 when absent.
int songvec_delete(songvec *sv, const song *del);

// By "Disc", then "Track" (untagged and unnumbered songs first), then UTF-8
// collation of the names.
void songvec_sort(songvec *sv);

// Empties the vector without freeing the entries.
void songvec_destroy(songvec *sv);

// Calls fn for every song in order without holding the lock, so fn may delete the
// song it was given (the next one is then not skipped). A negative result stops the
// walk and gives -1; otherwise 0.
int songvec_for_each(const songvec *sv, int (*fn)(song *, void *), void *arg);

} // namespace qlx
