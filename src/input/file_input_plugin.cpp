// file_input_plugin.cpp — input plug-in "file": reads absolute local paths.
#define G_LOG_DOMAIN "input_file"
#include "input/file_input_plugin.h"

#include "archive/archive_list.h"
#include "input/input_api.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx {

namespace {

int input_file_fd(const input_stream *is)
{
	return GPOINTER_TO_INT(is->data);
}

bool input_file_open(input_stream *is, const char *filename)
{
	if (filename[0] != '/')
		return false;

	// A virtual track below a container file (a cue-sheet track of a FLAC file)
	// does not exist itself; its parent is the file to read. Opened first and looked
	// up again only when missing: each lookup walks the whole path.
	std::string path(filename);
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
		// Below an archive file the parent holds compressed bytes: a member is the
		// "archive" plug-in's to read.
		if (errno == ENOTDIR && archive_member_stat(filename)) {
			is->error = ENOTDIR;
			return false;
		}
		path.resize(path.rfind('/'));
		fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	}
	if (fd < 0) {
		is->error = errno;
		g_debug("Failed to open \"%s\": %s", path.c_str(), g_strerror(errno));
		return false;
	}

	is->seekable = true;

	struct stat st;
	if (fstat(fd, &st) < 0) {
		is->error = errno;
		close(fd);
		return false;
	}

	if (!S_ISREG(st.st_mode)) {
		g_debug("Not a regular file: %s", path.c_str());
		is->error = EINVAL;
		close(fd);
		return false;
	}

	// Offsets are 32-bit: a larger file would get a negative size.
	if (st.st_size > INT32_MAX) {
		g_debug("File too large: %s", path.c_str());
		is->error = EFBIG;
		close(fd);
		return false;
	}

	is->size = static_cast<input_offset>(st.st_size);
	posix_fadvise(fd, 0, st.st_size, POSIX_FADV_SEQUENTIAL);

	is->ready = true;
	is->data = GINT_TO_POINTER(fd);
	is->plugin = &file_input_plugin;
	return true;
}

size_t input_file_read(input_stream *is, void *ptr, size_t size)
{
	const ssize_t nbytes = read(input_file_fd(is), ptr, size);
	if (nbytes < 0) {
		is->error = errno;
		g_debug("input_file_read: error reading: %s\n", g_strerror(is->error));
		return 0;
	}

	is->offset += static_cast<input_offset>(nbytes);
	return static_cast<size_t>(nbytes);
}

bool input_file_seek(input_stream *is, input_offset offset, int whence)
{
	const int fd = input_file_fd(is);
	const off_t position = lseek(fd, offset, whence);
	if (position < 0) {
		is->error = errno;
		return false;
	}

	// A relative seek can leave the 32-bit range; stay where the stream was.
	if (position > INT32_MAX) {
		lseek(fd, is->offset, SEEK_SET);
		is->error = EOVERFLOW;
		return false;
	}

	is->offset = static_cast<input_offset>(position);
	return true;
}

bool input_file_eof(input_stream *is)
{
	return is->offset >= is->size;
}

void input_file_close(input_stream *is)
{
	close(input_file_fd(is));
}

/* Scanning: a file read for its headers and tags */

// Enough for the ID3v2 tag or the FLAC metadata of most files; a small file fits whole.
constexpr size_t SCAN_HEAD_SIZE = 16 * 1024;

struct scan_file {
	int fd = -1;
	size_t head_length = 0;
	unsigned char head[SCAN_HEAD_SIZE];
};

scan_file *scan_of(const input_stream *is)
{
	return static_cast<scan_file *>(is->data);
}

size_t scan_read(input_stream *is, void *ptr, size_t size)
{
	scan_file *f = scan_of(is);
	if (is->offset >= is->size)
		return 0;
	size = std::min(size, size_t(is->size - is->offset));

	// A read may stop where the head ends; callers read on for the rest.
	ssize_t nbytes;
	if (size_t(is->offset) < f->head_length) {
		nbytes = ssize_t(std::min(size, f->head_length - size_t(is->offset)));
		memcpy(ptr, f->head + is->offset, size_t(nbytes));
	} else {
		nbytes = pread(f->fd, ptr, size, is->offset);
		if (nbytes < 0) {
			is->error = errno;
			g_debug("input_file_read: error reading: %s\n", g_strerror(is->error));
			return 0;
		}
	}

	is->offset += input_offset(nbytes);
	return size_t(nbytes);
}

bool scan_seek(input_stream *is, input_offset offset, int whence)
{
	const int64_t target = input_seek_target(is->offset, is->size, offset, whence);
	if (target < 0) {
		is->error = EINVAL;
		return false;
	}
	is->offset = input_offset(target);
	return true;
}

void scan_close(input_stream *is)
{
	const std::unique_ptr<scan_file> f(scan_of(is));
	close(f->fd);
}

// Not offered for URIs: only file_input_open_scan makes its streams.
const input_plugin scan_plugin = {
        .name = "file",
        .close = scan_close,
        .read = scan_read,
        .eof = input_file_eof,
        .seek = scan_seek,
};

thread_local const file_input_scan_dir *scan_dir = nullptr;

} // namespace

file_input_scan_dir::file_input_scan_dir(int dir_fd, const char *dir_path)
    : outer(scan_dir), fd(dir_fd), path(dir_path), length(strlen(dir_path))
{
	scan_dir = this;
}

file_input_scan_dir::~file_input_scan_dir()
{
	scan_dir = outer;
}

int file_input_scan_dir::open_file(const char *path)
{
	constexpr int flags = O_RDONLY | O_CLOEXEC;
	const file_input_scan_dir *d = scan_dir;
	if (d == nullptr || strncmp(path, d->path, d->length) != 0)
		return open(path, flags);

	// The root directory "/" ends in its own slash.
	const char *name = path + d->length;
	if (d->length == 0 || d->path[d->length - 1] != '/') {
		if (*name != '/')
			return open(path, flags);
		++name;
	}
	if (*name == '\0' || strchr(name, '/') != nullptr)
		return open(path, flags);
	return openat(d->fd, name, flags);
}

bool file_input_open_scan(input_stream *is, const char *path, int64_t expected_size)
{
	std::unique_ptr<scan_file> f(new (std::nothrow) scan_file);
	if (f == nullptr) {
		is->error = ENOMEM;
		return false;
	}

	f->fd = file_input_scan_dir::open_file(path);
	if (f->fd < 0) {
		is->error = errno;
		g_debug("Failed to open \"%s\": %s", path, g_strerror(errno));
		return false;
	}

	const ssize_t nbytes = read(f->fd, f->head, sizeof(f->head));
	if (nbytes < 0) {
		is->error = errno;
		g_debug("Failed to read \"%s\": %s", path, g_strerror(errno));
		close(f->fd);
		return false;
	}
	f->head_length = size_t(nbytes);

	// A regular file gives less than asked only at its end; a file that changed since
	// the caller's stat, or a source that reads in pieces, is asked its size.
	struct stat st;
	if (f->head_length < sizeof(f->head) && (expected_size < 0 || expected_size == nbytes)) {
		st.st_size = nbytes;
	} else {
		int error = 0;
		if (fstat(f->fd, &st) < 0)
			error = errno;
		else if (!S_ISREG(st.st_mode))
			error = EINVAL;
		else if (st.st_size > INT32_MAX) // offsets are 32-bit
			error = EFBIG;
		if (error != 0) {
			is->error = error;
			g_debug("Cannot scan \"%s\": %s", path, g_strerror(error));
			close(f->fd);
			return false;
		}
	}

	is->seekable = true;
	is->size = input_offset(st.st_size);
	is->ready = true;
	is->data = f.release();
	is->plugin = &scan_plugin;
	return true;
}

const input_plugin file_input_plugin = {
        .name = "file",
        .open = input_file_open,
        .close = input_file_close,
        .read = input_file_read,
        .eof = input_file_eof,
        .seek = input_file_seek,
};

} // namespace qlx
