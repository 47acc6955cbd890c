// path_charset.h — the filesystem character set and conversions between it and the
// daemon's UTF-8 names. Set once on the main thread at start-up, read-only afterwards.
#pragma once

namespace qlx {

// Reads "filesystem_charset" (default: glib's first filename charset, else
// ISO-8859-1); an unusable character set is fatal. The conversions below need it (or
// path_set_fs_charset) to have run.
void path_global_init();
void path_global_finish();

// Fatal when nothing can be converted into `charset`.
void path_set_fs_charset(const char *charset);
const char *path_get_fs_charset();

// g_malloc'd UTF-8, or nullptr when the name does not convert (skip the name then).
char *fs_charset_to_utf8(const char *path_fs);

// g_malloc'd, always: an unconverted copy when the conversion fails.
char *utf8_to_fs_charset(const char *path_utf8);

// When true, utf8_to_fs_charset gives every name back as it is.
bool path_fs_charset_is_utf8();

} // namespace qlx
