// output_init.h — creates one output from its "audio_output" block. Main thread, at
// start-up.
#pragma once
#include <glib.h>

namespace qlx {

struct audio_output;
struct config_param;

GQuark audio_output_quark();

// Finds the plugin (built in, or loaded from the block's "load" shared object), creates
// its instance, the filter chain and the mixer. Without a block the first built-in
// plugin whose default device works is used.
bool audio_output_init(audio_output *ao, const config_param *param, GError **error_r);

} // namespace qlx
