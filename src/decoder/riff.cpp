// riff.cpp — finds the "id3 " chunk of a RIFF file (little-endian sizes).
#include "decoder/riff.h"

#include "decoder/iff_chunk.h"

namespace qlx {

size_t riff_seek_id3(FILE *file)
{
	return iff_seek_chunk(file, {"RIFF", nullptr, false}, "id3 ");
}

} // namespace qlx
