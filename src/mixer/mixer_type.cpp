// mixer_type.cpp — parses "mixer_type".
#define G_LOG_DOMAIN "mixer"
#include "mixer/mixer_type.h"

#include <cassert>
#include <cstring>

namespace qlx {

// Maps a setting's text to its enumerator by exact, case-sensitive comparison, so "Software"
// yields MIXER_TYPE_UNKNOWN; the caller must rule out null first.
mixer_type mixer_type_parse(const char *input)
{
	assert(input != nullptr);

	if (strcmp(input, "none") == 0 || strcmp(input, "disabled") == 0)
		return MIXER_TYPE_NONE;
	if (strcmp(input, "software") == 0)
		return MIXER_TYPE_SOFTWARE;
	if (strcmp(input, "hardware") == 0)
		return MIXER_TYPE_HARDWARE;
	return MIXER_TYPE_UNKNOWN;
}

} // namespace qlx
