// mixer_type.h — the values of the "mixer_type" settings.
#pragma once

namespace qlx {

enum mixer_type {
	MIXER_TYPE_UNKNOWN = 0, // unrecognised: no mixer
	MIXER_TYPE_NONE = 1,    // "none" or "disabled"
	MIXER_TYPE_SOFTWARE = 2,
	MIXER_TYPE_HARDWARE = 3, // the output plugin's own mixer, if it has one
};

mixer_type mixer_type_parse(const char *input);

} // namespace qlx
