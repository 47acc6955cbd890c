// str_util.h — string helpers shared by the plug-in registries.
#pragma once

namespace qlx {

// True when the nullptr-terminated list (itself possibly nullptr) holds text,
// compared without regard to ASCII case.
bool stringFoundInStringArray(const char *const *array, const char *text);

} // namespace qlx
