// tag_ape.h — reads the APEv2 tag at the end of a file. Any thread.
#pragma once
#include <cstdio>

namespace qlx {

struct tag;

// The file's APE items that map to tag types, or nullptr when there are none.
struct tag *tag_ape_load(const char *path);

// The same in an open file, from wherever its position is.
struct tag *tag_ape_read(FILE *file);

} // namespace qlx
