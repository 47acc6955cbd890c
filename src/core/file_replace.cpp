// file_replace.cpp — atomic rewrites through a temporary file and rename.
#include "core/file_replace.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx {

// A hard link refuses an existing name atomically; filesystems without hard links (FAT
// on a USB disk) fall back to a check followed by a rename.
bool rename_no_replace(const char *from, const char *to)
{
	if (link(from, to) == 0) {
		unlink(from);
		return true;
	}
	if (errno == EEXIST)
		return false;

	struct stat st;
	if (lstat(to, &st) == 0) {
		errno = EEXIST;
		return false;
	}
	return rename(from, to) == 0;
}

FILE *file_replace_open(file_replace &fr, const char *path)
{
	fr.path = path;
	fr.tmp_path = fr.path + ".tmp";

	int fd;
	do
		fd = open(fr.tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
		          0666);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return nullptr;

	fr.fp = fdopen(fd, "w");
	if (fr.fp == nullptr) {
		const int e = errno;
		close(fd);
		unlink(fr.tmp_path.c_str());
		errno = e;
	}
	return fr.fp;
}

bool file_replace_commit(file_replace &fr, bool replace)
{
	FILE *fp = fr.fp;
	fr.fp = nullptr;

	// ferror catches a write that failed earlier and was not checked by the writer.
	bool ok = fflush(fp) == 0 && !ferror(fp) && fsync(fileno(fp)) == 0;
	int e = errno;
	// Not repeated on EINTR: the stream is gone after the first fclose whatever it
	// returned.
	if (fclose(fp) != 0 && ok) {
		ok = false;
		e = errno;
	}

	if (ok) {
		ok = replace ? rename(fr.tmp_path.c_str(), fr.path.c_str()) == 0
		             : rename_no_replace(fr.tmp_path.c_str(), fr.path.c_str());
		e = errno;
	}

	if (!ok) {
		unlink(fr.tmp_path.c_str());
		errno = e != 0 ? e : EIO;
	}
	return ok;
}

void file_replace_abort(file_replace &fr)
{
	if (fr.fp == nullptr)
		return;
	fclose(fr.fp);
	fr.fp = nullptr;
	unlink(fr.tmp_path.c_str());
}

} // namespace qlx
