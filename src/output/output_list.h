// output_list.h — the built-in output plug-ins.
#pragma once
#include "output/output_api.h"

#include <cstdio>

namespace qlx {

struct audio_output_plugin;

// Null-terminated, in detection order.
extern const audio_output_plugin *const audio_output_plugins[];

// The built-in plugin with that name, or nullptr.
const audio_output_plugin *audio_output_plugin_get(const char *name);

// Each built-in plugin's name followed by a blank, then a newline (for --version).
void audio_output_plugin_print_all_types(FILE *fp);

// Tests only: looks up and detects in `list` (null-terminated) instead of the built-in
// list; nullptr restores it. Main thread, while no output is being initialised.
void audio_output_plugins_set_for_test(const audio_output_plugin *const *list);

// The list in use (the built-in one unless a test replaced it).
const audio_output_plugin *const *audio_output_plugin_list();

// The drain that goes with a plug-in's record (the one a loaded plug-in exports beside
// it), or nullptr. Main thread, at start-up.
void audio_output_plugin_set_drain(const audio_output_plugin *plugin, audio_output_drain_fn drain);
audio_output_drain_fn audio_output_plugin_get_drain(const audio_output_plugin *plugin);

} // namespace qlx
