// db_file.cpp — reading and writing directory and song blocks of the database file.
#define G_LOG_DOMAIN "database"
#include "db/db_file.h"

#include "db/directory.h"
#include "db/song.h"
#include "db/tag.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qlx {

namespace {

constexpr size_t BLOCK_SIZE = 64 * 1024;

constexpr char DIRECTORY_DIR[] = "directory: ";
constexpr char DIRECTORY_MTIME[] = "mtime: ";
constexpr char DIRECTORY_BEGIN[] = "begin: ";
constexpr char DIRECTORY_END[] = "end: ";
constexpr char SONG_BEGIN[] = "songList begin";
constexpr char SONG_END[] = "songList end";
constexpr char SONG_KEY[] = "key: ";
constexpr char SONG_FILE[] = "file: ";
constexpr char SONG_TIME[] = "Time: ";
constexpr char SONG_MTIME[] = "mtime: ";

GQuark directory_quark()
{
	return g_quark_from_static_string("directory");
}

GQuark song_save_quark()
{
	return g_quark_from_static_string("song_save");
}

// The text after `prefix`, or nullptr when the line does not begin with it.
template <size_t N> const char *after(const char *line, const char (&prefix)[N])
{
	return strncmp(line, prefix, N - 1) == 0 ? line + N - 1 : nullptr;
}

// Whether `path` names a direct child of `parent`: one component below its path that is
// neither empty, ".", ".." nor contains "/". Anything else would give the tree a node
// that no lookup finds, an empty path below the root, or a path that maps outside the
// music directory.
bool is_child_path(const directory *parent, const char *path)
{
	const std::string_view p(path);
	std::string_view name = p;
	if (!directory_is_root(parent)) {
		const std::string_view prefix(parent->path);
		if (p.size() <= prefix.size() + 1 || p.substr(0, prefix.size()) != prefix ||
		    p[prefix.size()] != '/')
			return false;
		name = p.substr(prefix.size() + 1);
	}

	return !name.empty() && name != "." && name != ".." &&
	       name.find('/') == std::string_view::npos;
}

// Whether a line split at its first ":" into `key` and the rest (`blank`: a blank
// follows the colon) begins with `prefix`, a key and ": ".
template <size_t N> bool is_key(std::string_view key, bool blank, const char (&prefix)[N])
{
	return blank && key.size() == N - 3 && memcmp(key.data(), prefix, N - 3) == 0;
}

// Removes trailing whitespace in place, as g_strchomp does; the length left.
size_t chomp(char *line, size_t length)
{
	while (length > 0 && g_ascii_isspace(line[length - 1]))
		--length;
	line[length] = '\0';
	return length;
}

// The tag type called `name`, or TAG_NUM_OF_ITEM_TYPES.
tag_type tag_type_named(std::string_view name)
{
	static const auto names = [] {
		std::array<std::string_view, TAG_NUM_OF_ITEM_TYPES> n;
		for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
			n[i] = tag_item_names[i];
		return n;
	}();

	// Several names share a length; their first letters tell most apart.
	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		if (names[i].size() == name.size() && names[i][0] == name[0] && names[i] == name)
			return static_cast<tag_type>(i);
	return TAG_NUM_OF_ITEM_TYPES;
}

struct tag *song_tag(song *song)
{
	if (song->tag == nullptr) {
		song->tag = tag_new();
		tag_begin_add(song->tag);
	}
	return song->tag;
}

// Moves a finished song into the directory. Of two songs with the same name the
// earlier one stays, taking the later one's tag and mtime when they differ.
void finish_song(directory *directory, song *song)
{
	if (song->tag != nullptr)
		tag_end_add(song->tag);

	struct song *existing = songvec_find(&directory->songs, song->url);
	if (existing == nullptr) {
		songvec_add(&directory->songs, song);
		return;
	}

	if (existing->mtime != song->mtime) {
		struct tag *old = existing->tag;
		existing->tag = song->tag;
		existing->mtime = song->mtime;
		song->tag = old;
	}
	song_free(song);
}

// The names of a directory's children while it loads. Each "directory:" line looks
// for an existing child of that name, and a scan of every child for each of them
// would be quadratic in a directory of a thousand artists.
class child_names {
	static constexpr uint32_t LINEAR_MAX = 16;
	std::unordered_set<std::string_view> names_;

public:
	directory *find(const directory *parent, const char *path)
	{
		if (parent->children.nr <= LINEAR_MAX)
			return dirvec_find(&parent->children, path);

		if (names_.empty())
			for (uint32_t i = 0; i < parent->children.nr; ++i)
				names_.insert(directory_get_name(parent->children.base[i]));

		const char *slash = strrchr(path, '/');
		return names_.contains(slash != nullptr ? slash + 1 : path)
		               ? dirvec_find(&parent->children, path)
		               : nullptr;
	}

	void added(const directory *child)
	{
		if (!names_.empty())
			names_.insert(directory_get_name(child));
	}
};

bool load_subdirectory(db_line_reader &reader, directory *parent, child_names &names,
                       GError **error_r)
{
	char *line = reader.next();
	if (line == nullptr) {
		g_set_error(error_r, directory_quark(), 0, "Unexpected end of file");
		return false;
	}
	g_strchomp(line);

	int64_t mtime = 0;
	if (const char *value = after(line, DIRECTORY_MTIME); value != nullptr) {
		// Older files hold the unsigned 32-bit form, which is the same number for every
		// time from 1970 to 2106.
		mtime = g_ascii_strtoll(value, nullptr, 10);

		line = reader.next();
		if (line == nullptr) {
			g_set_error(error_r, directory_quark(), 0, "Unexpected end of file");
			return false;
		}
		g_strchomp(line);
	}

	const char *path = after(line, DIRECTORY_BEGIN);
	if (path == nullptr) {
		g_set_error(error_r, directory_quark(), 0, "Malformed line: %s", line);
		return false;
	}

	if (!is_child_path(parent, path)) {
		g_set_error(error_r, directory_quark(), 0, "Wrong path in database: '%s' in '%s'",
		            path, parent->path);
		return false;
	}

	directory *child = names.find(parent, path);
	if (child == nullptr) {
		child = directory_new(path, parent);
		dirvec_add(&parent->children, child);
		names.added(child);
	}
	child->mtime = mtime;

	return directory_load(reader, child, error_r);
}

void save_song(FILE *fp, const directory *directory, const song *song)
{
	// Plain strings, without the format parser: a large database has many of them.
	fputs(SONG_KEY, fp);
	fputs(song->url, fp);
	putc('\n', fp);
	fputs(SONG_FILE, fp);
	fputs(directory->path, fp);
	putc('/', fp);
	fputs(song->url, fp);
	putc('\n', fp);
	if (song->tag != nullptr)
		tag_save(fp, song->tag);
	fprintf(fp, "%s%" PRId64 "\n", SONG_MTIME, song->mtime);
}

} // namespace

db_line_reader::~db_line_reader()
{
	g_free(buffer_);
}

bool db_line_reader::fill()
{
	if (start_ > 0) {
		memmove(buffer_, buffer_ + start_, end_ - start_);
		end_ -= start_;
		start_ = 0;
	}

	// One byte is kept for the NUL of a last line without "\n".
	if (capacity_ - end_ < BLOCK_SIZE / 2 + 1) {
		capacity_ = std::max(BLOCK_SIZE, capacity_ * 2);
		buffer_ = static_cast<char *>(g_realloc(buffer_, capacity_));
	}

	const size_t n = fread(buffer_ + end_, 1, capacity_ - end_ - 1, fp_);
	end_ += n;
	return n > 0;
}

char *db_line_reader::next()
{
	size_t searched = start_;
	for (;;) {
		char *newline = end_ > searched ? static_cast<char *>(memchr(buffer_ + searched,
		                                                             '\n', end_ - searched))
		                                : nullptr;
		if (newline != nullptr) {
			*newline = '\0';
			char *line = buffer_ + start_;
			start_ = size_t(newline + 1 - buffer_);
			length_ = strnlen(line, size_t(newline - line));
			return line;
		}

		searched = end_ - start_;
		if (!fill()) {
			if (start_ == end_)
				return nullptr;
			buffer_[end_] = '\0';
			char *line = buffer_ + start_;
			length_ = strnlen(line, end_ - start_);
			start_ = end_;
			return line;
		}
	}
}

bool songvec_load(db_line_reader &reader, directory *directory, GError **error_r)
{
	song *song = nullptr;
	char *line;

	// About ten lines a song, a million for a large database: each is split once at its
	// first ":" and told by the text before it. No type name contains a ":", so that
	// text is the name a tag line begins with; the other keys need the blank after it.
	while ((line = reader.next()) != nullptr &&
	       (line[0] != 's' || after(line, SONG_END) == nullptr)) {
		const size_t length = chomp(line, reader.length());
		if (length == 0)
			continue;

		const char *colon = static_cast<const char *>(memchr(line, ':', length));
		const std::string_view key(line, colon != nullptr ? size_t(colon - line) : length);
		const bool blank = colon != nullptr && colon[1] == ' ';

		if (is_key(key, blank, SONG_KEY)) {
			if (song != nullptr)
				finish_song(directory, song);
			song = nullptr;

			// A song's name is one path component.
			const char *name = line + sizeof(SONG_KEY) - 1;
			if (strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
			    strcmp(name, "..") == 0) {
				g_set_error(error_r, song_save_quark(), 0,
				            "Malformed song name in db: %s", name);
				return false;
			}
			song = song_file_new(name, directory);
			continue;
		}

		if (song == nullptr) {
			g_set_error(error_r, song_save_quark(), 0, "Problems reading song info");
			return false;
		}

		const tag_type type =
		        colon != nullptr ? tag_type_named(key) : TAG_NUM_OF_ITEM_TYPES;
		if (is_key(key, blank, SONG_FILE)) {
			// informative only: the key and the directory give the path
		} else if (type != TAG_NUM_OF_ITEM_TYPES) {
			const char *value = colon + 1;
			while (g_ascii_isspace(*value))
				++value;
			tag_add_item_n(song_tag(song), type, value, size_t(line + length - value));
		} else if (is_key(key, blank, SONG_TIME)) {
			song_tag(song)->time = atoi(line + sizeof(SONG_TIME) - 1);
		} else if (is_key(key, blank, SONG_MTIME)) {
			song->mtime = g_ascii_strtoll(line + sizeof(SONG_MTIME) - 1, nullptr, 10);
		} else {
			g_set_error(error_r, song_save_quark(), 0, "unknown line in db: %s", line);
			song_free(song);
			return false;
		}
	}

	if (song != nullptr)
		finish_song(directory, song);
	return true;
}

bool directory_load(db_line_reader &reader, directory *directory, GError **error_r)
{
	child_names names;
	char *line;
	while ((line = reader.next()) != nullptr && after(line, DIRECTORY_END) == nullptr) {
		g_strchomp(line);

		if (after(line, DIRECTORY_DIR) != nullptr) {
			if (!load_subdirectory(reader, directory, names, error_r))
				return false;
		} else if (after(line, SONG_BEGIN) != nullptr) {
			if (!songvec_load(reader, directory, error_r))
				return false;
		} else {
			g_set_error(error_r, directory_quark(), 0, "Malformed line: %s", line);
			return false;
		}
	}

	return true;
}

bool directory_save(FILE *fp, const directory *directory)
{
	if (!directory_is_root(directory)) {
		fprintf(fp, "%s%" PRId64 "\n", DIRECTORY_MTIME, directory->mtime);
		fprintf(fp, "%s%s\n", DIRECTORY_BEGIN, directory->path);
	}

	for (uint32_t i = 0; i < directory->children.nr; ++i) {
		const struct directory *child = directory->children.base[i];
		fprintf(fp, "%s%s\n", DIRECTORY_DIR, directory_get_name(child));
		if (!directory_save(fp, child))
			return false;
	}

	fprintf(fp, "%s\n", SONG_BEGIN);
	for (uint32_t i = 0; i < directory->songs.nr; ++i)
		save_song(fp, directory, directory->songs.base[i]);
	fprintf(fp, "%s\n", SONG_END);

	if (!directory_is_root(directory))
		fprintf(fp, "%s%s\n", DIRECTORY_END, directory->path);

	return ferror(fp) == 0;
}

} // namespace qlx
