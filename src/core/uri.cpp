// uri.cpp — helpers that inspect URIs and song paths.
#define G_LOG_DOMAIN "uri"
#include "core/uri.h"

#include <glib.h>
#include <string.h>

namespace qlx {

bool uri_has_scheme(const char *uri)
{
	return strstr(uri, "://") != nullptr;
}

const char *uri_get_suffix(const char *uri)
{
	const char *slash = strrchr(uri, '/');
	const char *name = slash != nullptr ? slash + 1 : uri;
	const char *dot = strrchr(name, '.');
	return dot != nullptr ? dot + 1 : nullptr;
}

char *uri_remove_auth(const char *uri)
{
	const char *auth;
	if (g_str_has_prefix(uri, "http://"))
		auth = uri + 7;
	else if (g_str_has_prefix(uri, "https://"))
		auth = uri + 8;
	else
		return nullptr;

	const char *slash = strchr(auth, '/');
	const char *auth_end = slash != nullptr ? slash : auth + strlen(auth);

	// The host follows the last "@" of the authority: an unescaped "@" inside a
	// password must not leave the password's tail in the printed URI.
	const char *at = nullptr;
	for (const char *p = auth; p < auth_end; ++p)
		if (*p == '@')
			at = p;
	if (at == nullptr)
		return nullptr;

	const size_t prefix_length = auth - uri;
	const char *rest = at + 1;
	const size_t rest_length = strlen(rest);
	char *result = static_cast<char *>(g_malloc(prefix_length + rest_length + 1));
	memcpy(result, uri, prefix_length);
	memcpy(result + prefix_length, rest, rest_length + 1);
	return result;
}

} // namespace qlx
