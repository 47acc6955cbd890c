// mixer_control.h — the calls every mixer goes through. Callable from the main thread
// and the player thread: each plugin call is made under the mixer's mutex.
#pragma once
#include "mixer/mixer_api.h"

namespace qlx {

// Asserts `plugin`; nullptr when the plugin's init fails.
mixer *mixer_new(const mixer_plugin *plugin, const config_param *param);
void mixer_free(mixer *mixer);

// Opens the device mixer unless open; clears `failed` when it opens. True when open.
bool mixer_open(mixer *mixer);
void mixer_close(mixer *mixer);

// mixer_close unless the plugin is global: for an output that closes or pauses.
void mixer_auto_close(mixer *mixer);

// 0 to 100, or -1: not open, or the mixer failed (it is then closed and marked failed).
// A global mixer that has not failed is opened on demand.
int mixer_get_volume(mixer *mixer);
// volume ≤ 100; the same opening and failure rules.
bool mixer_set_volume(mixer *mixer, unsigned volume);

} // namespace qlx
