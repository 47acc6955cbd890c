// riff.h — finds the "id3 " chunk of a RIFF (WAV) file.
#pragma once
#include <cstddef>
#include <cstdio>

namespace qlx {

// Positions `file` at the data of its "id3 " chunk and returns the chunk size (rounded
// up to even), or returns 0 when there is none.
size_t riff_seek_id3(FILE *file);

} // namespace qlx
