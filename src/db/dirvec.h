// dirvec.h — the vector of a directory's subdirectories. One global lock guards the
// arrays and counts of every dirvec (not the directories themselves), so each call
// is atomic against the update thread; it is never held while a caller's code runs.
#pragma once
#include <cstdint>

namespace qlx {

struct directory;

struct dirvec {
	directory **base; // exactly nr entries; nullptr when empty
	uint32_t nr;
};

// Start-up and shutdown: create and free the lock.
void dirvec_init();
void dirvec_deinit();

// The child whose name is the last component of `path`, searched from the last
// entry to the first; nullptr if none.
directory *dirvec_find(const dirvec *dv, const char *path);

// Appends; the vector is unsorted until the next dirvec_sort.
void dirvec_add(dirvec *dv, directory *add);

// Removes that entry keeping the order of the others (it is not freed). Its former
// index, or -1 when absent.
int dirvec_delete(dirvec *dv, const directory *del);

// By UTF-8 collation of the full paths.
void dirvec_sort(dirvec *dv);

// Empties the vector without freeing the entries.
void dirvec_destroy(dirvec *dv);

// The entry at index i, or nullptr past the end; read under the lock.
directory *dirvec_get(const dirvec *dv, uint32_t i);

} // namespace qlx
