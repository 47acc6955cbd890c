// ogg_detect.h — tells Ogg FLAC from Ogg Vorbis by the first packet of the stream.
#pragma once
#include <cstddef>

namespace qlx {

struct input_stream;

enum ogg_stream_type {
	OGG_STREAM_VORBIS,
	OGG_STREAM_FLAC,
};

// The bytes a detection read: a decoder hands them on when its stream cannot rewind.
struct ogg_probe {
	unsigned char bytes[41];
	size_t length = 0;
};

// Reads the first bytes of a stream positioned at offset 0; the caller rewinds it.
// Anything that is not recognisably Ogg FLAC counts as Vorbis.
ogg_stream_type ogg_stream_type_detect(input_stream *is);
ogg_stream_type ogg_stream_type_detect(input_stream *is, ogg_probe &probe);

} // namespace qlx
