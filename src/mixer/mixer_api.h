// mixer_api.h — the mixer plug-in record and the base record of every mixer instance.
// Shared with separately built output plug-ins, which may supply a hardware mixer: both
// records hold only C-compatible types, and the helpers a plug-in needs are inline here
// so that nothing but the records crosses the dlopen boundary.
#pragma once
#include <cstddef>
#include <glib.h>

namespace qlx {

struct config_param;
struct mixer;

struct mixer_plugin {
	// Creates the mixer; the returned base record must name this plugin.
	struct mixer *(*init)(const config_param *param);
	void (*finish)(struct mixer *mixer);

	// Opens the device mixer.
	bool (*open)(struct mixer *mixer);
	void (*close)(struct mixer *mixer);

	// 0 to 100, or negative on failure.
	int (*get_volume)(struct mixer *mixer);
	// volume is 0 to 100.
	bool (*set_volume)(struct mixer *mixer, unsigned volume);

	// The mixer stays usable while its output is closed or paused: it is opened on demand
	// and never closed automatically.
	bool global;
};

// Embedded first in every plugin's instance.
struct mixer {
	const mixer_plugin *plugin;
	GMutex mutex; // guards the plugin calls and the two flags
	bool open;
	bool failed; // the last access failed: a global mixer is not reopened on demand
};

// For plugin implementations: fills the base record of a new instance.
inline void mixer_init(mixer *mixer, const mixer_plugin *plugin)
{
	mixer->plugin = plugin;
	g_mutex_init(&mixer->mutex);
	mixer->open = false;
	mixer->failed = false;
}

// The daemon and the plug-ins must agree on these records byte for byte.
static_assert(sizeof(bool) == 1);
static_assert(offsetof(mixer_plugin, init) == 0 * sizeof(void *));
static_assert(offsetof(mixer_plugin, finish) == 1 * sizeof(void *));
static_assert(offsetof(mixer_plugin, open) == 2 * sizeof(void *));
static_assert(offsetof(mixer_plugin, close) == 3 * sizeof(void *));
static_assert(offsetof(mixer_plugin, get_volume) == 4 * sizeof(void *));
static_assert(offsetof(mixer_plugin, set_volume) == 5 * sizeof(void *));
static_assert(offsetof(mixer_plugin, global) == 6 * sizeof(void *));
static_assert(sizeof(mixer_plugin) == 7 * sizeof(void *));
static_assert(offsetof(mixer, plugin) == 0);
static_assert(offsetof(mixer, mutex) == sizeof(void *));
static_assert(offsetof(mixer, open) == sizeof(void *) + sizeof(GMutex));
static_assert(offsetof(mixer, failed) == offsetof(mixer, open) + 1);

} // namespace qlx
