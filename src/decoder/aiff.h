// aiff.h — finds the "ID3 " chunk of an AIFF file.
#pragma once
#include <cstddef>
#include <cstdio>

namespace qlx {

// Positions `file` at the data of its "ID3 " chunk and returns the chunk size (rounded
// up to even), or returns 0 when there is none.
size_t aiff_seek_id3(FILE *file);

} // namespace qlx
