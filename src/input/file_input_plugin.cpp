// file_input_plugin.cpp — input plug-in "file": reads absolute local paths.
#define G_LOG_DOMAIN "input_file"
#include "input/file_input_plugin.h"

#include "input/input_api.h"

#include <glib.h>

#include <cerrno>
#include <cstdint>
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

} // namespace

const input_plugin file_input_plugin = {
        .name = "file",
        .open = input_file_open,
        .close = input_file_close,
        .read = input_file_read,
        .eof = input_file_eof,
        .seek = input_file_seek,
};

} // namespace qlx
