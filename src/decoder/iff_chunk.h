// iff_chunk.h — finds a chunk in the flat chunk list of a RIFF or AIFF file, and checks
// the list.
#pragma once
#include <cstddef>
#include <cstdio>

namespace qlx {

struct iff_format {
	const char *form_id;   // "RIFF" or "FORM"
	const char *form_type; // checked at offset 8 when not nullptr ("AIFF")
	bool big_endian;       // sizes are big-endian (AIFF) or little-endian (RIFF)
};

// Positions `file` at the data of the first chunk named `chunk_id` and returns its size
// rounded up to even, or returns 0 when the file is not of `format` or has no such chunk.
size_t iff_seek_chunk(FILE *file, const iff_format &format, const char *chunk_id);

// False when a chunk of the list that starts at offset 12 claims 2 GiB or more (a size
// that, read as signed, walks backwards); true at the end of the list or of the file.
bool iff_chunk_sizes_valid(FILE *file, bool big_endian);

} // namespace qlx
