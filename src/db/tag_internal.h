// tag_internal.h — value cleaning, shared by the tag module and its tests.
#pragma once
#include <cstddef>

namespace qlx {

// A cleaned copy of the `length` bytes at `value` (valid UTF-8, no byte below 0x20), or
// nullptr when they are usable as they stand. The copy is freed with g_free.
char *tag_fix_value(const char *value, size_t length);

// A NUL-terminated copy of `length` bytes in which every byte where UTF-8 validation
// stops (a NUL included) is replaced by "?". Freed with g_free.
char *tag_patch_utf8(const char *value, size_t length);

} // namespace qlx
