// audio_parser.cpp — parses "rate:bits:channels".
#define G_LOG_DOMAIN "audio_parser"
#include "filter/audio_parser.h"
#include <cstdlib>

namespace qlx {

GQuark audio_parser_quark()
{
	return g_quark_from_static_string("audio_parser");
}

bool audio_format_parse(audio_format &dest, const char *src, GError **error_r)
{
	audio_format_clear(dest);

	char *end;
	unsigned long rate = strtoul(src, &end, 10);
	// strtoul() leaves `end` at `src` when it finds no digits, which tells a missing number from a
	// zero.
	if (end == src) {
		g_set_error(error_r, audio_parser_quark(), 0, "Sample rate missing");
		return false;
	}
	if (*end != ':') {
		g_set_error(error_r, audio_parser_quark(), 0, "Sample format missing");
		return false;
	}
	// The upper bound is exclusive, 1073741824, and also catches the ULONG_MAX that strtoul()
	// returns on overflow.
	if (rate == 0 || rate >= 1ul << 30) {
		g_set_error(error_r, audio_parser_quark(), 0, "Invalid sample rate: %lu", rate);
		return false;
	}

	src = end + 1;
	unsigned long bits = strtoul(src, &end, 10);
	if (end == src) {
		g_set_error(error_r, audio_parser_quark(), 0, "Sample format missing");
		return false;
	}
	if (*end != ':') {
		g_set_error(error_r, audio_parser_quark(), 0, "Channel count missing");
		return false;
	}
	if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
		g_set_error(error_r, audio_parser_quark(), 0, "Invalid sample format: %lu", bits);
		return false;
	}

	src = end + 1;
	unsigned long channels = strtoul(src, &end, 10);
	// An empty field needs no check of its own, as it parses as 0 and fails the range. Text after
	// the number, as in "44100:16:2x", is refused too.
	if (*end != '\0' || channels < 1 || channels > 8) {
		g_set_error(error_r, audio_parser_quark(), 0, "Invalid channel count: %s", src);
		return false;
	}

	// Written only once all three fields have passed; the ranges checked above make these
	// narrowing casts lossless.
	dest.sample_rate = uint32_t(rate);
	dest.bits = uint8_t(bits);
	dest.channels = uint8_t(channels);
	return true;
}

} // namespace qlx
