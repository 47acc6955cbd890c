// aiff.cpp — finds the "ID3 " chunk of an AIFF file (big-endian sizes).
#include "decoder/aiff.h"

#include "decoder/iff_chunk.h"

namespace qlx {

size_t aiff_seek_id3(FILE *file)
{
	return iff_seek_chunk(file, {"FORM", "AIFF", true}, "ID3 ");
}

} // namespace qlx
