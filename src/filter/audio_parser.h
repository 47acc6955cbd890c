// audio_parser.h — the text form of an audio_format, "rate:bits:channels".
#pragma once
#include "pcm/audio_format.h"
#include <glib.h>

namespace qlx {

GQuark audio_parser_quark();

// On failure `dest` is left cleared and the error (domain "audio_parser") says why.
bool audio_format_parse(audio_format &dest, const char *src, GError **error_r);

} // namespace qlx
