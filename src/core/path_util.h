// path_util.h — home-directory expansion of configured paths.
#pragma once

namespace qlx {

// A g_malloc'd absolute path, or nullptr after a warning.
char *parsePath(const char *path);

} // namespace qlx
