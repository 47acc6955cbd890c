// file_input_plugin.h — input plug-in "file": absolute local paths.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qlx {

struct input_plugin;
struct input_stream;

extern const input_plugin file_input_plugin;

// Opens the absolute path for reading its headers and tags, as the database update does.
// Its first 16 KiB are read at once and kept; seeks move only the offset. No read-ahead
// is asked for. A first read shorter than 16 KiB ends the file, unless the caller
// expects more (`expected_size`, from a stat of it; -1 when unknown): so a small file
// costs one open, one read and one close, and only a larger one, or one that gave less
// than it should, costs an fstat. Close it with input_stream_close. False, with
// is->error set, when it cannot be read or is no regular file of at most 2 GiB.
bool file_input_open_scan(input_stream *is, const char *path, int64_t expected_size = -1);

// While it lives, this thread's scans of the files directly in `path` open them by name
// in the open directory `dir_fd`, without a walk of the whole path each time. Scopes
// nest; the directory must stay open and `path` unchanged while the scope lives.
class file_input_scan_dir {
public:
	file_input_scan_dir(int dir_fd, const char *path);
	~file_input_scan_dir();
	file_input_scan_dir(const file_input_scan_dir &) = delete;
	file_input_scan_dir &operator=(const file_input_scan_dir &) = delete;

	// A descriptor for reading `path`, or -1 with errno set.
	static int open_file(const char *path);

private:
	const file_input_scan_dir *outer;
	int fd;
	const char *path;
	size_t length;
};

} // namespace qlx
