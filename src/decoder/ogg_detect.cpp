// ogg_detect.cpp — tells Ogg FLAC from Ogg Vorbis by the first packet of the stream.
#define G_LOG_DOMAIN "decoder"
#include "decoder/ogg_detect.h"

#include "decoder/decoder_api.h"

#include <cstring>

namespace qlx {

namespace {

// The page header is 27 bytes plus one lacing byte, so the first packet starts at
// offset 28: the Ogg FLAC mapping is 0x7F "FLAC" major minor header-count "fLaC".
constexpr size_t ogg_probe_size = 41;

bool has_at(const unsigned char *buffer, size_t length, size_t offset, const char *text)
{
	const size_t n = strlen(text);
	return offset + n <= length && memcmp(buffer + offset, text, n) == 0;
}

} // namespace

ogg_stream_type ogg_stream_type_detect(input_stream *is)
{
	ogg_probe probe;
	return ogg_stream_type_detect(is, probe);
}

ogg_stream_type ogg_stream_type_detect(input_stream *is, ogg_probe &probe)
{
	unsigned char *buffer = probe.bytes;
	static_assert(sizeof(probe.bytes) == ogg_probe_size);

	// A network stream may deliver the first page in pieces.
	size_t length = 0;
	while (length < ogg_probe_size) {
		const size_t nbytes =
		        decoder_read(nullptr, is, buffer + length, ogg_probe_size - length);
		if (nbytes == 0)
			break;
		length += nbytes;
	}
	probe.length = length;

	if (length < 32 || memcmp(buffer, "OggS", 4) != 0)
		return OGG_STREAM_VORBIS;

	if ((has_at(buffer, length, 29, "FLAC") && has_at(buffer, length, 37, "fLaC")) ||
	    has_at(buffer, length, 28, "FLAC") || has_at(buffer, length, 28, "fLaC"))
		return OGG_STREAM_FLAC;

	return OGG_STREAM_VORBIS;
}

} // namespace qlx
