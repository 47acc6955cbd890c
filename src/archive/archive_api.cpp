// archive_api.cpp — archive_lookup: where a path runs through an archive file.
#define G_LOG_DOMAIN "archive"
#include "archive/archive_api.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace qlx {

bool archive_lookup(char *path, const char **archive_r, const char **member_r,
                    const char **suffix_r)
{
	*archive_r = nullptr;
	*member_r = nullptr;
	*suffix_r = nullptr;

	std::string prefix(path);
	const size_t length = prefix.size();
	if (length == 0)
		return false;

	// Walks back one component at a time while a file stands where a directory
	// should: the first prefix that exists is the candidate archive.
	struct stat st;
	while (stat(prefix.c_str(), &st) != 0) {
		if (errno != ENOTDIR) {
			g_warning("stat %s failed (errno=%d)\n", prefix.c_str(), errno);
			return false;
		}
		const size_t slash = prefix.rfind('/');
		if (slash == std::string::npos || slash == 0)
			return false;
		prefix.resize(slash);
	}

	const size_t n = prefix.size();
	if (n == length)
		return false;

	if (!S_ISREG(st.st_mode)) {
		g_warning("not a regular file %s\n", prefix.c_str());
		return false;
	}

	path[n] = '\0';
	*archive_r = path;
	*member_r = path + n + 1;

	// The archive file's own suffix: a dot in a directory name above it is none.
	for (size_t i = n; i > 0 && path[i - 1] != '/'; --i) {
		if (path[i - 1] == '.') {
			*suffix_r = path + i;
			break;
		}
	}
	return true;
}

} // namespace qlx
