// software_mixer_plugin.h — volume applied to the PCM by a volume filter in the output's
// filter chain.
#pragma once
#include "mixer/mixer_api.h"

namespace qlx {

struct filter;

extern const mixer_plugin software_mixer_plugin;

// The mixer's volume filter, to be appended to the output's chain, which then owns it.
filter *software_mixer_get_filter(mixer *mixer);

// The filter level for a volume of 0 to 100: 100 is unity (PCM_VOLUME_1), and the scale
// is exponential below it, so that each step sounds about as loud as the last.
unsigned software_volume_level(unsigned volume);

} // namespace qlx
