// path_charset.cpp — the filesystem character set and its conversions.
#define G_LOG_DOMAIN "path"
#include "db/path_charset.h"

#include "core/conf.h"
#include "core/free_with.h"

#include <glib.h>

#include <cassert>

namespace qlx {

namespace {

char *fs_charset;
bool fs_charset_is_utf8; // names need no conversion then, only the check

// What a conversion between UTF-8 and UTF-8 gives: a copy of valid text, else nullptr.
char *copy_if_valid(const char *text)
{
	return g_utf8_validate(text, -1, nullptr) ? g_strdup(text) : nullptr;
}

} // namespace

void path_set_fs_charset(const char *charset)
{
	assert(charset != nullptr);

	// A blank converts into every usable character set.
	const unique_gchar test(g_convert(" ", 1, charset, "UTF-8", nullptr, nullptr, nullptr));
	if (test == nullptr)
		g_error("invalid filesystem charset: %s", charset);

	g_free(fs_charset);
	fs_charset = g_strdup(charset);
	fs_charset_is_utf8 = g_ascii_strcasecmp(charset, "UTF-8") == 0 ||
	                     g_ascii_strcasecmp(charset, "UTF8") == 0;

	g_debug("path_set_fs_charset: fs charset is: %s", fs_charset);
}

const char *path_get_fs_charset()
{
	return fs_charset;
}

void path_global_init()
{
	const char *charset = config_get_string(CONF_FS_CHARSET, nullptr);

	if (charset == nullptr) {
		const gchar **charsets = nullptr;
		g_get_filename_charsets(&charsets);
		if (charsets != nullptr && charsets[0] != nullptr && charsets[0][0] != '\0')
			charset = charsets[0];
	}

	if (charset == nullptr) {
		g_message("setting filesystem charset to ISO-8859-1");
		charset = "ISO-8859-1";
	}

	path_set_fs_charset(charset);
}

void path_global_finish()
{
	g_free(fs_charset);
	fs_charset = nullptr;
	fs_charset_is_utf8 = false;
}

char *fs_charset_to_utf8(const char *path_fs)
{
	assert(fs_charset != nullptr);
	if (fs_charset_is_utf8)
		return copy_if_valid(path_fs);
	return g_convert(path_fs, -1, "UTF-8", fs_charset, nullptr, nullptr, nullptr);
}

char *utf8_to_fs_charset(const char *path_utf8)
{
	assert(fs_charset != nullptr);
	char *p = fs_charset_is_utf8 ? copy_if_valid(path_utf8)
	                             : g_convert(path_utf8, -1, fs_charset, "UTF-8", nullptr,
	                                         nullptr, nullptr);
	return p != nullptr ? p : g_strdup(path_utf8);
}

bool path_fs_charset_is_utf8()
{
	return fs_charset_is_utf8;
}

} // namespace qlx
