// uri.h — helpers that inspect URIs and song paths.
#pragma once

namespace qlx {

bool uri_has_scheme(const char *uri);
const char *uri_get_suffix(const char *uri); // points into uri; nullptr without a suffix
char *uri_remove_auth(const char *uri);      // g_malloc'd copy, or nullptr if nothing to remove

} // namespace qlx
