// file_replace.h — rewriting a file so that a crash, a power cut or a full disk leaves
// either the old file or the complete new one: the text goes to a temporary file beside
// it, is flushed to disk, and is then renamed over the old file.
#pragma once
#include <cstdio>
#include <string>

namespace qlx {

struct file_replace {
	std::string path;
	std::string tmp_path; // path + ".tmp"
	FILE *fp = nullptr;   // open between file_replace_open and commit or abort
};

// Creates the temporary file; nullptr with errno set when that fails.
FILE *file_replace_open(file_replace &fr, const char *path);

// Flushes, syncs and closes the temporary file, then moves it to `path`: over the old
// file when `replace` is set, else only when nothing exists there yet (errno EEXIST
// otherwise). False with errno set when anything failed; the temporary file is removed
// and the old file is untouched.
bool file_replace_commit(file_replace &fr, bool replace = true);

// Closes and removes the temporary file.
void file_replace_abort(file_replace &fr);

// rename() that fails with EEXIST instead of replacing an existing `to`.
bool rename_no_replace(const char *from, const char *to);

} // namespace qlx
