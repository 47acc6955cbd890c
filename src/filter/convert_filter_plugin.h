// convert_filter_plugin.h — converts PCM to the format the device was opened with.
#pragma once
#include "filter/filter_api.h"

namespace qlx {

// Sets the output format of an open convert filter (its input stays what open was given).
void convert_filter_set(filter *f, const audio_format &af);

} // namespace qlx
