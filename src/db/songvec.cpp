// songvec.cpp — the vector of a directory's songs and their sort order.
#define G_LOG_DOMAIN "database"
#include "db/songvec.h"

#include "core/free_with.h"
#include "db/song.h"
#include "db/tag.h"

#include <glib.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qlx {

namespace {

// Guards base and nr of every songvec.
std::mutex *nr_lock;

std::unique_lock<std::mutex> songvec_lock()
{
	assert(nr_lock != nullptr);
	return std::unique_lock(*nr_lock);
}

void songvec_resize(songvec *sv, uint32_t nr)
{
	sv->nr = nr;
	if (nr == 0) {
		g_free(sv->base);
		sv->base = nullptr;
		return;
	}
	sv->base = static_cast<song **>(g_realloc_n(sv->base, nr, sizeof(sv->base[0])));
}

// The leading decimal integer of the first item of that type; 0 (no number) when the
// item is missing, has no digits or is not positive.
long tag_number(const struct tag *tag, tag_type type)
{
	const char *value = tag_get_value(tag, type);
	if (value == nullptr)
		return 0;

	const long n = strtol(value, nullptr, 10);
	return n > 0 ? n : 0;
}

// What a song sorts by, looked up once per sort: songs without a tag first, then by
// disc and track number (a missing number before any number), then by name.
struct sort_entry {
	song *s;
	bool tagged;
	long disc, track;
	// g_utf8_collate's order by strcmp; made only for songs whose numbers tie.
	mutable unique_gchar url_key;

	const char *key() const
	{
		if (url_key == nullptr)
			url_key.reset(g_utf8_collate_key(s->url, -1));
		return url_key.get();
	}
};

int compare_number(long x, long y)
{
	if (x == 0 || y == 0)
		return (x != 0) - (y != 0);
	return (x > y) - (x < y);
}

int compare_entries(const sort_entry &a, const sort_entry &b)
{
	if (a.tagged != b.tagged)
		return a.tagged ? 1 : -1;
	if (a.tagged) {
		int ret = compare_number(a.disc, b.disc);
		if (ret == 0)
			ret = compare_number(a.track, b.track);
		if (ret != 0)
			return ret;
	}
	return strcmp(a.key(), b.key());
}

} // namespace

void songvec_init()
{
	assert(nr_lock == nullptr);
	nr_lock = new std::mutex;
}

void songvec_deinit()
{
	assert(nr_lock != nullptr);
	delete nr_lock;
	nr_lock = nullptr;
}

song *songvec_find(const songvec *sv, const char *name)
{
	const auto lock = songvec_lock();
	for (uint32_t i = sv->nr; i-- > 0;)
		if (strcmp(sv->base[i]->url, name) == 0)
			return sv->base[i];
	return nullptr;
}

void songvec_add(songvec *sv, song *add)
{
	const auto lock = songvec_lock();
	songvec_resize(sv, sv->nr + 1);
	sv->base[sv->nr - 1] = add;
}

int songvec_delete(songvec *sv, const song *del)
{
	const auto lock = songvec_lock();
	for (uint32_t i = 0; i < sv->nr; ++i) {
		if (sv->base[i] != del)
			continue;

		memmove(&sv->base[i], &sv->base[i + 1], (sv->nr - i - 1) * sizeof(sv->base[0]));
		songvec_resize(sv, sv->nr - 1);
		return static_cast<int>(i);
	}
	return -1;
}

void songvec_sort(songvec *sv)
{
	const auto lock = songvec_lock();
	std::vector<sort_entry> entries(sv->nr);
	for (uint32_t i = 0; i < sv->nr; ++i) {
		song *s = sv->base[i];
		entries[i] = {s, s->tag != nullptr, 0, 0, nullptr};
		if (s->tag != nullptr) {
			entries[i].disc = tag_number(s->tag, TAG_ITEM_DISC);
			entries[i].track = tag_number(s->tag, TAG_ITEM_TRACK);
		}
	}
	std::stable_sort(
	        entries.begin(), entries.end(),
	        [](const sort_entry &a, const sort_entry &b) { return compare_entries(a, b) < 0; });
	for (uint32_t i = 0; i < sv->nr; ++i)
		sv->base[i] = entries[i].s;
}

void songvec_destroy(songvec *sv)
{
	const auto lock = songvec_lock();
	songvec_resize(sv, 0);
}

int songvec_for_each(const songvec *sv, int (*fn)(song *, void *), void *arg)
{
	auto lock = songvec_lock();

	for (uint32_t i = 0; i < sv->nr;) {
		song *song = sv->base[i];
		assert(song != nullptr);
		assert(song->url[0] != '\0');

		// The callback may delete this song (the update walker does), so it runs
		// without the lock; then the next song has moved into its place. A song
		// added meanwhile must not make us visit this one again.
		const uint32_t prev_nr = sv->nr;
		lock.unlock();
		if (fn(song, arg) < 0)
			return -1;
		lock.lock();

		if (sv->nr == prev_nr || (i < sv->nr && sv->base[i] == song))
			++i;
	}

	return 0;
}

} // namespace qlx
