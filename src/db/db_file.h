// db_file.h — the text form of the database tree: directory and song blocks as the
// database file stores them, below its header (written and checked by database.cpp).
#pragma once
#include <glib.h>

#include <cstddef>
#include <cstdio>

namespace qlx {

struct directory;

// Reads whole lines of any length from a stdio stream.
class db_line_reader {
public:
	explicit db_line_reader(FILE *fp) : fp_(fp) {}
	~db_line_reader();
	db_line_reader(const db_line_reader &) = delete;
	db_line_reader &operator=(const db_line_reader &) = delete;

	// The next line without its "\n", valid until the next call; nullptr at the end of
	// the file. Lines of any length are returned whole.
	char *next();

	// The length of the line next() returned, up to its first NUL.
	size_t length() const { return length_; }

private:
	// Reads more of the file behind the unread bytes; false at its end.
	bool fill();

	FILE *fp_;
	// Read in large blocks and split in place: a large database has a million lines.
	char *buffer_ = nullptr;
	size_t capacity_ = 0;
	size_t start_ = 0, end_ = 0; // the unread bytes
	size_t length_ = 0;
};

// Reads the contents of `directory` (its subdirectory blocks and its song list) up to
// its "end: " line or the end of the file. Errors use the domains "directory" and
// "song_save". Runs while no update can run: it changes the tree without the database
// lock, and fills tags in bulk mode.
bool directory_load(db_line_reader &reader, directory *directory, GError **error_r);

// Reads one song list, after its "songList begin" line, into directory's songs.
bool songvec_load(db_line_reader &reader, directory *directory, GError **error_r);

// Writes the contents of `directory` (recursively); false when the stream failed.
// Called by the tree's only writer.
bool directory_save(FILE *fp, const directory *directory);

} // namespace qlx
