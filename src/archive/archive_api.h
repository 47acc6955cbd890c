// archive_api.h — the record every archive plug-in provides, and the lookup that splits
// a path running through an archive file. A null slot means "not supported".
#pragma once

namespace qlx {

struct input_stream;
struct archive_plugin;

// An open archive; each plug-in's handle derives from it.
struct archive_file {
	const archive_plugin *plugin = nullptr;
};

struct archive_plugin {
	const char *name = nullptr;

	// Global set-up; false disables the plug-in.
	bool (*init)() = nullptr;
	void (*finish)() = nullptr;

	// nullptr when the archive cannot be opened.
	archive_file *(*open)(const char *path) = nullptr;

	// The member listing: scan_next gives nullptr at its end; the name belongs to
	// the handle.
	void (*scan_reset)(archive_file *file) = nullptr;
	const char *(*scan_next)(archive_file *file) = nullptr;

	// Makes `is` read the member. On success the stream owns the handle and closing
	// the stream closes the archive; on failure the handle stays the caller's.
	bool (*open_stream)(archive_file *file, input_stream *is, const char *member) = nullptr;

	void (*close)(archive_file *file) = nullptr;

	const char *const *suffixes = nullptr; // nullptr-terminated
};

// Splits `path` where it runs through a regular file: the path is cut in place at the
// "/" after that file, and *archive_r (the file), *member_r (the rest) and *suffix_r
// (the file's suffix, or nullptr) point into it. False, with the path unchanged, when
// no prefix is a regular file or the whole path exists.
bool archive_lookup(char *path, const char **archive_r, const char **member_r,
                    const char **suffix_r);

} // namespace qlx
