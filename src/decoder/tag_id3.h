// tag_id3.h — ID3v1 and ID3v2 tags: found in a file, and converted from libid3tag's
// parse into a tag. Any thread.
#pragma once
#include <cstdio>

struct id3_tag;

namespace qlx {

struct tag;

// The ID3 items of a parsed tag, or nullptr when none maps to a tag type.
struct tag *tag_id3_import(struct id3_tag *id3_tag);

// Looks at the start of the file (following SEEK frames), in a RIFF "id3 " or AIFF
// "ID3 " chunk, then at the end (ID3v1, an ID3v2 footer). nullptr when none is found.
struct tag *tag_id3_load(const char *path);

// The same in an open file, from wherever its position is.
struct tag *tag_id3_read(FILE *file);

} // namespace qlx
