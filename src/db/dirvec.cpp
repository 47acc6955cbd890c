// dirvec.cpp — the vector of a directory's subdirectories.
#define G_LOG_DOMAIN "database"
#include "db/dirvec.h"

#include "core/free_with.h"
#include "db/directory.h"

#include <glib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <vector>

namespace qlx {

namespace {

// Guards base and nr of every dirvec.
std::mutex *nr_lock;

// The lock is moved out to the caller and held until the caller's scope ends. The mutex is not
// recursive, so a function holding it must not call another one that locks. dirvec_init must have
// run.
std::unique_lock<std::mutex> dirvec_lock()
{
	assert(nr_lock != nullptr);
	return std::unique_lock(*nr_lock);
}

// Call with the lock held. When growing, the new slot is uninitialised until the caller fills it;
// when shrinking, the entries to keep must already be in front.
void dirvec_resize(dirvec *dv, uint32_t nr)
{
	dv->nr = nr;
	if (nr == 0) {
		g_free(dv->base);
		dv->base = nullptr;
		return;
	}
	dv->base = static_cast<directory **>(g_realloc_n(dv->base, nr, sizeof(dv->base[0])));
}

} // namespace

void dirvec_init()
{
	assert(nr_lock == nullptr);
	nr_lock = new std::mutex;
}

void dirvec_deinit()
{
	assert(nr_lock != nullptr);
	delete nr_lock;
	nr_lock = nullptr;
}

directory *dirvec_find(const dirvec *dv, const char *path)
{
	// Only the last component counts, so "a/b" and "b" find the same child.
	const char *slash = strrchr(path, '/');
	const char *name = slash != nullptr ? slash + 1 : path;

	const auto lock = dirvec_lock();
	for (uint32_t i = dv->nr; i-- > 0;)
		if (strcmp(directory_get_name(dv->base[i]), name) == 0)
			return dv->base[i];
	return nullptr;
}

void dirvec_add(dirvec *dv, directory *add)
{
	const auto lock = dirvec_lock();
	dirvec_resize(dv, dv->nr + 1);
	// dirvec_resize has already raised nr, so the new slot is nr - 1.
	dv->base[dv->nr - 1] = add;
}

int dirvec_delete(dirvec *dv, const directory *del)
{
	const auto lock = dirvec_lock();
	for (uint32_t i = 0; i < dv->nr; ++i) {
		if (dv->base[i] != del)
			continue;

		// Closes the gap before the array shrinks: with nr 4 and i 1, two entries move down; for
		// the last entry the count is 0.
		memmove(&dv->base[i], &dv->base[i + 1], (dv->nr - i - 1) * sizeof(dv->base[0]));
		dirvec_resize(dv, dv->nr - 1);
		return static_cast<int>(i);
	}
	return -1;
}

void dirvec_sort(dirvec *dv)
{
	const auto lock = dirvec_lock();
	// g_utf8_collate's order, from one collation key per directory.
	struct entry {
		// Owns its key, which is freed with the vector. Computing it once spares a collation of
		// both paths in every comparison.
		unique_gchar key;
		directory *d;
	};
	std::vector<entry> entries(dv->nr);
	for (uint32_t i = 0; i < dv->nr; ++i)
		entries[i] = {unique_gchar(g_utf8_collate_key(dv->base[i]->path, -1)), dv->base[i]};
	// strcmp on collation keys gives the collation order of the paths; the stable sort keeps
	// entries with equal keys in their previous order.
	std::stable_sort(entries.begin(), entries.end(), [](const entry &a, const entry &b) {
		return strcmp(a.key.get(), b.key.get()) < 0;
	});
	for (uint32_t i = 0; i < dv->nr; ++i)
		dv->base[i] = entries[i].d;
}

void dirvec_destroy(dirvec *dv)
{
	const auto lock = dirvec_lock();
	dirvec_resize(dv, 0);
}

directory *dirvec_get(const dirvec *dv, uint32_t i)
{
	const auto lock = dirvec_lock();
	// The bound and the entry are read under one lock, so the array cannot shrink between the two.
	return i < dv->nr ? dv->base[i] : nullptr;
}

} // namespace qlx
