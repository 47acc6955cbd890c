// db_gen.cpp — the inputs of the database benchmarks, and the heap a loaded database
// takes (run on the host, or under qemu on the 32-bit target build).
//
//   db_gen database FILE [SONGS]  a database file of SONGS songs (default 100000): artists
//                                 of 10 albums of 10 songs, each song with 6 or 7 items
//   db_gen tree DIR [FILES]       a music directory of FILES (default 10000) tiny tagged
//                                 files in artist/album directories of 10, 7 albums in 10
//                                 MP3 with ID3v2.4, the others FLAC with Vorbis comments;
//                                 made from one MP3 and one FLAC encoded with sox, lame and
//                                 flac (0.2 s of a tone)
//   db_gen memory FILE            loads FILE as the daemon does and prints what the heap
//                                 and the resident set grew by, per song, with and without
//                                 the distinct strings (the tag pool's slots)
//
// Names and tags come from a fixed pseudo-random sequence, so every run (and every
// architecture) makes the same files. Every 500th title holds the word "Nocturne", which
// the search benchmark looks for. Files are written beside their target and renamed; a
// tree is made in DIR.part and renamed to DIR once complete (DIR/.complete).
#define G_LOG_DOMAIN "bench"
#include "core/conf.h"
#include "core/free_with.h"
#include "db/database.h"
#include "db/directory.h"
#include "db/dirvec.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/songvec.h"
#include "db/stats.h"
#include "db/tag.h"
#include "db/tag_pool.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

using namespace qlx;

// splitmix64: the same sequence on every platform, unlike the standard distributions.
class rng {
public:
	explicit rng(uint64_t seed) : state_(seed) {}

	uint64_t next()
	{
		uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	}

	unsigned below(unsigned n) { return unsigned(next() % n); }

private:
	uint64_t state_;
};

const char *const syllables[] = {"ka",  "lo",  "mi",  "ren", "sa",  "to",  "vel", "dra",
                                 "neo", "zu",  "fa",  "gor", "bel", "tri", "mon", "ar",
                                 "is",  "el",  "quo", "ny",  "sté", "bjö", "lå",  "ça",
                                 "pen", "rix", "ul",  "ost", "han", "wey", "jo",  "dün"};

const char *const genres[] = {
        "Rock",   "Pop",    "Jazz",  "Blues",  "Classical", "Electronic", "Folk",    "Hip-Hop",
        "Reggae", "Soul",   "Metal", "Punk",   "Country",   "Latin",      "Ambient", "Funk",
        "Disco",  "Gospel", "Opera", "Techno", "House",     "Soundtrack", "World",   "Ska"};

std::string word(rng &r)
{
	std::string w;
	const unsigned n = 2 + r.below(2);
	for (unsigned i = 0; i < n; ++i)
		w += syllables[r.below(G_N_ELEMENTS(syllables))];
	w[0] = g_ascii_toupper(w[0]);
	return w;
}

std::string words(rng &r, unsigned min, unsigned max)
{
	std::string text = word(r);
	const unsigned n = min + r.below(max - min + 1);
	for (unsigned i = 1; i < n; ++i) {
		text += ' ';
		text += word(r);
	}
	return text;
}

bool utf8_less(const std::string &a, const std::string &b)
{
	return g_utf8_collate(a.c_str(), b.c_str()) < 0;
}

struct track {
	std::string title;
	unsigned number;
	unsigned seconds;
	int32_t mtime;
};

struct album {
	std::string name; // "YEAR - Name": the directory
	std::string title;
	unsigned year;
	const char *genre;
	bool album_artist;
	bool flac;
	int32_t mtime;
	std::vector<track> tracks;
};

struct artist {
	std::string name;
	int32_t mtime;
	std::vector<album> albums;
};

// The whole library, in the order the daemon writes it (sorted by collation).
std::vector<artist> make_library(unsigned songs)
{
	rng r(20240611);
	const unsigned artists = (songs + 99) / 100;
	unsigned made = 0;
	std::set<std::string> names;
	std::vector<artist> library;

	for (unsigned a = 0; a < artists; ++a) {
		artist ar;
		ar.name = words(r, 1, 2);
		while (!names.insert(ar.name).second) {
			ar.name += ' ';
			ar.name += std::to_string(r.below(100));
		}
		ar.mtime = int32_t(1200000000 + r.below(400000000));

		std::set<std::string> album_names;
		for (unsigned b = 0; b < 10 && made < songs; ++b) {
			album al;
			do {
				al.title = words(r, 1, 3);
				al.year = 1960 + r.below(64);
				al.name = std::to_string(al.year) + " - " + al.title;
			} while (!album_names.insert(al.name).second);
			al.genre = genres[r.below(G_N_ELEMENTS(genres))];
			al.album_artist = r.below(10) < 3;
			al.flac = r.below(10) < 3;
			al.mtime = int32_t(1200000000 + r.below(400000000));
			for (unsigned t = 1; t <= 10 && made < songs; ++t, ++made) {
				track tr;
				tr.title = words(r, 1, 4);
				if (made % 500 == 123)
					tr.title.append(" Nocturne");
				tr.number = t;
				tr.seconds = 60 + r.below(420);
				tr.mtime = int32_t(1200000000 + r.below(400000000));
				al.tracks.push_back(std::move(tr));
			}
			ar.albums.push_back(std::move(al));
		}
		library.push_back(std::move(ar));
	}

	std::sort(library.begin(), library.end(),
	          [](const artist &x, const artist &y) { return utf8_less(x.name, y.name); });
	for (artist &ar : library)
		std::sort(ar.albums.begin(), ar.albums.end(),
		          [](const album &x, const album &y) { return utf8_less(x.name, y.name); });
	return library;
}

std::string file_name(const album &al, const track &tr)
{
	char number[8];
	snprintf(number, sizeof(number), "%02u", tr.number);
	return std::string(number) + " - " + tr.title + (al.flac ? ".flac" : ".mp3");
}

// Writes `path` through a temporary file renamed over it.
bool write_file(const std::string &path, const std::string &data)
{
	GError *error = nullptr;
	if (!g_file_set_contents(path.c_str(), data.data(), gssize(data.size()), &error)) {
		fprintf(stderr, "db_gen: %s\n", error->message);
		g_error_free(error);
		return false;
	}
	return true;
}

int make_database(const char *path, unsigned songs)
{
	const std::vector<artist> library = make_library(songs);

	std::string out = "info_begin\nqlx_version: 0.16~git\nfs_charset: UTF-8\ninfo_end\n";
	char line[64];
	for (const artist &ar : library) {
		snprintf(line, sizeof(line), "mtime: %" PRIu32 "\n", uint32_t(ar.mtime));
		out += "directory: " + ar.name + "\n" + line + "begin: " + ar.name + "\n";
		for (const album &al : ar.albums) {
			const std::string dir = ar.name + "/" + al.name;
			snprintf(line, sizeof(line), "mtime: %" PRIu32 "\n", uint32_t(al.mtime));
			out += "directory: " + al.name + "\n" + line + "begin: " + dir + "\n";
			out += "songList begin\n";
			for (const track &tr : al.tracks) {
				const std::string name = file_name(al, tr);
				out += "key: " + name + "\n";
				out += "file: " + dir + "/" + name + "\n";
				out += "Time: " + std::to_string(tr.seconds) + "\n";
				out += "Artist: " + ar.name + "\n";
				out += "Album: " + al.title + "\n";
				if (al.album_artist)
					out += "AlbumArtist: " + ar.name + "\n";
				out += "Title: " + tr.title + "\n";
				out += "Track: " + std::to_string(tr.number) + "\n";
				out += "Genre: " + std::string(al.genre) + "\n";
				out += "Date: " + std::to_string(al.year) + "\n";
				out += "mtime: " + std::to_string(tr.mtime) + "\n";
			}
			out += "songList end\nend: " + dir + "\n";
		}
		out += "songList begin\nsongList end\nend: " + ar.name + "\n";
	}
	out += "songList begin\nsongList end\n";

	return write_file(path, out) ? 0 : 1;
}

/* the tree of tagged files */

std::string read_file(const std::string &path)
{
	char *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
		return {};
	std::string data(contents, length);
	g_free(contents);
	return data;
}

void put_le32(std::string &out, uint32_t v)
{
	for (int shift = 0; shift <= 24; shift += 8)
		out += char((v >> shift) & 0xff);
}

void put_syncsafe(std::string &out, uint32_t v)
{
	for (int shift = 21; shift >= 0; shift -= 7)
		out += char((v >> shift) & 0x7f);
}

// An ID3v2.4 tag of UTF-8 text frames.
std::string id3v2_tag(const std::vector<std::pair<const char *, std::string>> &frames)
{
	std::string body;
	for (const auto &[id, text] : frames) {
		body += id;
		put_syncsafe(body, uint32_t(text.size() + 1));
		body += std::string(2, '\0');
		body += '\x03'; // UTF-8
		body += text;
	}
	std::string tag = "ID3";
	tag += '\x04';
	tag += '\0';
	tag += '\0';
	put_syncsafe(tag, uint32_t(body.size()));
	return tag + body;
}

// The FLAC file `base` with its metadata replaced by STREAMINFO and these comments.
std::string flac_with_comments(const std::string &base,
                               const std::vector<std::pair<const char *, std::string>> &tags)
{
	std::string comments;
	const std::string vendor = "qlx bench";
	put_le32(comments, uint32_t(vendor.size()));
	comments += vendor;
	put_le32(comments, uint32_t(tags.size()));
	for (const auto &[name, value] : tags) {
		const std::string entry = std::string(name) + "=" + value;
		put_le32(comments, uint32_t(entry.size()));
		comments += entry;
	}

	// "fLaC", then STREAMINFO (the first block, 34 bytes) is kept; the other blocks go.
	size_t p = 4;
	bool last = false;
	while (!last && p + 4 <= base.size()) {
		last = (uint8_t(base[p]) & 0x80) != 0;
		p += 4 + ((size_t(uint8_t(base[p + 1])) << 16) |
		          (size_t(uint8_t(base[p + 2])) << 8) | size_t(uint8_t(base[p + 3])));
	}

	std::string out = "fLaC";
	out += '\x00'; // STREAMINFO, not last
	out += base.substr(5, 3 + 34);
	out += '\x84'; // VORBIS_COMMENT, last
	out += char((comments.size() >> 16) & 0xff);
	out += char((comments.size() >> 8) & 0xff);
	out += char(comments.size() & 0xff);
	out += comments;
	out += base.substr(p);
	return out;
}

bool make_base_files(const std::string &dir)
{
	const std::string command = "cd '" + dir +
	                            "' && sox -n -r 44100 -b 16 -c 2 base.wav synth 0.2 sine 440 "
	                            "gain -6 && lame --silent -b 64 base.wav base.mp3 && "
	                            "flac -s -f --no-padding -o base.flac base.wav";
	return system(command.c_str()) == 0;
}

// Made in DIR.part and renamed to DIR when complete.
int make_tree(const char *dir, unsigned files)
{
	const std::string target(dir);
	if (g_file_test((target + "/.complete").c_str(), G_FILE_TEST_EXISTS))
		return 0;
	if (g_file_test(dir, G_FILE_TEST_EXISTS)) {
		fprintf(stderr, "db_gen: %s exists but is no complete tree; remove it first\n",
		        dir);
		return 1;
	}

	// Only a directory this program made (it holds .base) is removed.
	const std::string root = target + ".part";
	if (g_file_test((root + "/.base").c_str(), G_FILE_TEST_IS_DIR)) {
		const std::string clean = "rm -rf '" + root + "'";
		if (system(clean.c_str()) != 0)
			return 1;
	}

	const std::string base_dir = root + "/.base";
	if (g_mkdir_with_parents(base_dir.c_str(), 0755) != 0 || !make_base_files(base_dir)) {
		fprintf(stderr,
		        "db_gen: cannot make the base files with sox, lame and flac in %s\n",
		        base_dir.c_str());
		return 1;
	}
	const std::string base_mp3 = read_file(base_dir + "/base.mp3");
	const std::string base_flac = read_file(base_dir + "/base.flac");
	if (base_mp3.empty() || base_flac.size() < 42 || base_flac.compare(0, 4, "fLaC") != 0) {
		fprintf(stderr, "db_gen: unusable base files in %s\n", base_dir.c_str());
		return 1;
	}

	unsigned made = 0;
	for (const artist &ar : make_library(files)) {
		for (const album &al : ar.albums) {
			const std::string album_dir = root + "/" + ar.name + "/" + al.name;
			if (g_mkdir_with_parents(album_dir.c_str(), 0755) != 0) {
				fprintf(stderr, "db_gen: cannot create %s\n", album_dir.c_str());
				return 1;
			}
			for (const track &tr : al.tracks) {
				std::string data;
				if (al.flac)
					data = flac_with_comments(
					        base_flac,
					        {{"TITLE", tr.title},
					         {"ARTIST", ar.name},
					         {"ALBUM", al.title},
					         {"TRACKNUMBER", std::to_string(tr.number)},
					         {"DATE", std::to_string(al.year)},
					         {"GENRE", al.genre}});
				else
					data = id3v2_tag({{"TIT2", tr.title},
					                  {"TPE1", ar.name},
					                  {"TALB", al.title},
					                  {"TRCK", std::to_string(tr.number)},
					                  {"TDRC", std::to_string(al.year)},
					                  {"TCON", al.genre}}) +
					       base_mp3;
				if (!write_file(album_dir + "/" + file_name(al, tr), data))
					return 1;
				++made;
			}
		}
	}

	// The base files live outside the music directory's songs: no suffix a decoder takes.
	const std::string clean_base = "rm -rf '" + base_dir + "'";
	if (!write_file(root + "/.complete", std::to_string(made) + "\n") ||
	    system(clean_base.c_str()) != 0 || g_rename(root.c_str(), dir) != 0) {
		fprintf(stderr, "db_gen: cannot complete %s\n", dir);
		return 1;
	}
	return 0;
}

/* memory */

// Bytes a glibc heap chunk for `p` takes: what it can hold plus its size word.
size_t chunk_bytes(const void *p)
{
	return p != nullptr ? malloc_usable_size(const_cast<void *>(p)) + sizeof(size_t) : 0;
}

size_t heap_in_use()
{
	const struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

size_t resident_bytes()
{
	FILE *fp = fopen("/proc/self/statm", "r");
	unsigned long size = 0, resident = 0;
	if (fp != nullptr) {
		if (fscanf(fp, "%lu %lu", &size, &resident) != 2)
			resident = 0;
		fclose(fp);
	}
	return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

struct heap_census {
	size_t songs = 0;
	size_t song_bytes = 0;      // song records with their names
	size_t tag_bytes = 0;       // tag records and their item arrays
	size_t vector_bytes = 0;    // songvec and dirvec arrays
	size_t directory_bytes = 0; // directory records with their paths
	size_t pool_bytes = 0;      // the distinct items' slots
	size_t text_bytes = 0;      // the distinct items' text, NUL included
	size_t items = 0;
	std::unordered_set<const tag_item *> seen;
};

void census(const directory *d, heap_census &c)
{
	c.directory_bytes += chunk_bytes(d);
	c.vector_bytes += chunk_bytes(d->songs.base) + chunk_bytes(d->children.base);
	for (uint32_t i = 0; i < d->songs.nr; ++i) {
		const song *s = d->songs.base[i];
		++c.songs;
		c.song_bytes += chunk_bytes(s);
		if (s->tag == nullptr)
			continue;
		c.tag_bytes += chunk_bytes(s->tag) + chunk_bytes(s->tag->items);
		for (uint32_t j = 0; j < s->tag->num_items; ++j) {
			const tag_item *item = s->tag->items[j];
			++c.items;
			if (!c.seen.insert(item).second)
				continue;
			// The slot is the chain pointer and the 8-bit count, then the item.
			const char *slot =
			        reinterpret_cast<const char *>(item) - sizeof(void *) - 1;
			c.pool_bytes += chunk_bytes(slot);
			c.text_bytes += strlen(item->value) + 1;
		}
	}
	for (uint32_t i = 0; i < d->children.nr; ++i)
		census(d->children.base[i], c);
}

void log_nothing(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

int measure_memory(const char *path)
{
	g_log_set_default_handler(log_nothing, nullptr);
	config_global_init();
	dirvec_init();
	songvec_init();
	tag_pool_init();
	tag_lib_init();
	path_set_fs_charset("UTF-8");
	stats_global_init();

	malloc_trim(0);
	const size_t heap_before = heap_in_use();
	const size_t rss_before = resident_bytes();

	db_init(path);
	GError *error = nullptr;
	if (!db_load(&error)) {
		fprintf(stderr, "db_gen: %s\n", error->message);
		g_error_free(error);
		return 1;
	}

	const size_t heap = heap_in_use() - heap_before;
	const size_t rss = resident_bytes() - rss_before;

	heap_census c;
	census(db_get_root(), c);
	if (c.songs == 0) {
		fprintf(stderr, "db_gen: no songs in %s\n", path);
		return 1;
	}

	const double n = double(c.songs);
	printf("pointer_bits: %u\n", unsigned(sizeof(void *) * 8));
	printf("sizeof_song: %u\nsizeof_tag: %u\nsizeof_directory: %u\n", unsigned(sizeof(song)),
	       unsigned(sizeof(struct tag)), unsigned(sizeof(directory)));
	printf("songs: %zu\nitems: %zu\ndistinct_items: %zu\n", c.songs, c.items, c.seen.size());
	printf("heap_bytes: %zu\nresident_bytes: %zu\n", heap, rss);
	printf("distinct_string_bytes: %zu\ndistinct_text_bytes: %zu\n", c.pool_bytes,
	       c.text_bytes);
	printf("heap_per_song: %.1f\n", double(heap) / n);
	printf("resident_per_song: %.1f\n", double(rss) / n);
	printf("beyond_strings_per_song: %.1f\n", double(heap - c.pool_bytes) / n);
	printf("song_record_per_song: %.1f\n", double(c.song_bytes) / n);
	printf("tag_per_song: %.1f\n", double(c.tag_bytes) / n);
	printf("vectors_per_song: %.1f\n", double(c.vector_bytes) / n);
	printf("directories_per_song: %.1f\n", double(c.directory_bytes) / n);
	printf("unaccounted_per_song: %.1f\n",
	       (double(heap) - double(c.pool_bytes + c.song_bytes + c.tag_bytes + c.vector_bytes +
	                              c.directory_bytes)) /
	               n);

	db_finish();
	stats_global_finish();
	tag_pool_deinit();
	songvec_deinit();
	dirvec_deinit();
	config_global_finish();
	return 0;
}

unsigned count_arg(int argc, char **argv, unsigned fallback)
{
	if (argc < 4)
		return fallback;
	const long n = strtol(argv[3], nullptr, 10);
	return n > 0 ? unsigned(n) : fallback;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 3 && strcmp(argv[1], "database") == 0)
		return make_database(argv[2], count_arg(argc, argv, 100000));
	if (argc >= 3 && strcmp(argv[1], "tree") == 0)
		return make_tree(argv[2], count_arg(argc, argv, 10000));
	if (argc >= 3 && strcmp(argv[1], "memory") == 0)
		return measure_memory(argv[2]);

	fprintf(stderr, "usage: %s database FILE [SONGS] | tree DIR [FILES] | memory FILE\n",
	        argv[0]);
	return 2;
}
