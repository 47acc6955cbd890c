// output_init.cpp — plugin lookup, loading and auto-detection, and the set-up of one
// output's filter chain and mixer.
#define G_LOG_DOMAIN "output"
#include "output/output_init.h"

#include "core/conf.h"
#include "filter/audio_parser.h"
#include "filter/chain_filter_plugin.h"
#include "filter/filter_api.h"
#include "mixer/mixer_control.h"
#include "mixer/mixer_type.h"
#include "mixer/software_mixer_plugin.h"
#include "output/output_api.h"
#include "output/output_internal.h"
#include "output/output_list.h"

#include <cassert>
#include <dlfcn.h>
#include <string>

namespace qlx {

namespace {

// The shared object stays loaded for the life of the process: its record and code are
// referenced until exit.
const audio_output_plugin *audio_output_plugin_load(const char *path, const char *symbol)
{
	// RTLD_NOW makes an object with unresolved functions fail here, at start-up, and not at the
	// first call during playback. RTLD_GLOBAL offers its symbols to objects loaded later.
	void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
	if (handle == nullptr) {
		g_debug("%s", dlerror());
		return nullptr;
	}

	void *record = dlsym(handle, symbol);
	if (record == nullptr) {
		g_debug("%s", dlerror());
		return nullptr;
	}
	// The symbol is the record itself, not a pointer to one, so its address can be used directly.
	const auto *plugin = static_cast<const audio_output_plugin *>(record);

	// Looked up beside the record: a plug-in without it just has no drain.
	const std::string drain_symbol = std::string(symbol) + AUDIO_OUTPUT_DRAIN_SUFFIX;
	// For a "type" of "foo" this looks up "foo_drain". The result, null included, is stored under
	// the record's address, and audio_output_init reads it back from there, so it has to be set
	// before this function returns.
	audio_output_plugin_set_drain(plugin, reinterpret_cast<audio_output_drain_fn>(
	                                              dlsym(handle, drain_symbol.c_str())));
	return plugin;
}

const audio_output_plugin *audio_output_detect(GError **error_r)
{
	g_warning("No \"%s\" defined in config file\n", CONF_AUDIO_OUTPUT);
	g_warning("Attempt to detect audio output device");

	// The list ends with a null entry, and its order is the priority: the first plugin whose test
	// succeeds wins and later ones are not probed.
	for (const audio_output_plugin *const *p = audio_output_plugin_list(); *p != nullptr; ++p) {
		const audio_output_plugin *plugin = *p;
		// A plugin without a test, such as the null output, is never picked by detection and has
		// to be configured by name.
		if (plugin->test_default_device == nullptr)
			continue;

		g_warning("Attempting to detect a %s audio device", plugin->name);
		if (plugin->test_default_device()) {
			g_message("Successfully detected a %s audio device", plugin->name);
			return plugin;
		}
	}

	g_set_error(error_r, audio_output_quark(), 0, "Unable to detect an audio device");
	return nullptr;
}

// Fills name, plugin and the configured format from the block.
bool audio_output_configure(audio_output *ao, const config_param *param, GError **error_r)
{
	const char *type = config_get_block_string(param, "type", nullptr);
	if (type == nullptr) {
		g_set_error(error_r, audio_output_quark(), 0, "Missing \"type\" configuration");
		return false;
	}

	// With "load" set, "type" is the symbol to look up in that object; the built-in plugins are
	// not searched, not even when loading fails.
	const char *load = config_get_block_string(param, "load", nullptr);
	if (load != nullptr) {
		ao->plugin = audio_output_plugin_load(load, type);
		if (ao->plugin == nullptr) {
			g_set_error(error_r, audio_output_quark(), 0,
			            "Unable to load audio output plugin: %s", load);
			return false;
		}
	} else {
		ao->plugin = audio_output_plugin_get(type);
		if (ao->plugin == nullptr) {
			g_set_error(error_r, audio_output_quark(), 0,
			            "No such audio output plugin: %s", type);
			return false;
		}
	}

	const char *name = config_get_block_string(param, "name", nullptr);
	if (name == nullptr) {
		g_set_error(error_r, audio_output_quark(), 0, "Missing \"name\" configuration");
		return false;
	}
	ao->name = name;

	const char *format = config_get_block_string(param, "format", nullptr);
	if (format != nullptr) {
		// This flag later decides whether the plugin's init receives out_audio_format or a null
		// pointer.
		ao->config_audio_format = true;
		if (!audio_format_parse(ao->out_audio_format, format, error_r))
			return false;
	}

	return true;
}

mixer_type audio_output_mixer_type(const config_param *param)
{
	// The block's "mixer_type" wins over everything else: a block with "software" and
	// "mixer_enabled" off still gets a software mixer. Only without it does "mixer_enabled" count,
	// and then the global setting.
	const char *name = config_get_block_string(param, "mixer_type", nullptr);
	if (name != nullptr)
		return mixer_type_parse(name);

	if (!config_get_block_bool(param, "mixer_enabled", true))
		return MIXER_TYPE_NONE;

	return mixer_type_parse(config_get_string(CONF_MIXER_TYPE, "hardware"));
}

void audio_output_create_mixer(audio_output *ao, const config_param *param)
{
	switch (audio_output_mixer_type(param)) {
	case MIXER_TYPE_UNKNOWN:
	case MIXER_TYPE_NONE:
		return;

	case MIXER_TYPE_SOFTWARE:
		ao->mixer = mixer_new(&software_mixer_plugin, nullptr);
		assert(ao->mixer != nullptr);
		// The software mixer does its work as a filter, so the chain must exist by now.
		// audio_output_init appends the convert filter after this one.
		filter_chain_append(ao->filter, software_mixer_get_filter(ao->mixer));
		return;

	case MIXER_TYPE_HARDWARE:
		// A plugin without a hardware mixer is no error: ao->mixer stays null, which the control
		// functions check for.
		if (ao->plugin->mixer_plugin != nullptr)
			ao->mixer = mixer_new(ao->plugin->mixer_plugin, param);
		return;
	}
}

} // namespace

GQuark audio_output_quark()
{
	return g_quark_from_static_string("audio_output");
}

bool audio_output_init(audio_output *ao, const config_param *param, GError **error_r)
{
	if (param != nullptr) {
		if (!audio_output_configure(ao, param, error_r))
			return false;
	} else {
		ao->plugin = audio_output_detect(error_r);
		if (ao->plugin == nullptr)
			return false;
		// This name can't clash, since detection runs only when no block is configured and there
		// is just one output.
		ao->name = "default detected output";
	}

	ao->drain = audio_output_plugin_get_drain(ao->plugin);
	ao->enabled = config_get_block_bool(param, "enabled", true);
	ao->open = false;
	ao->pause = false;
	ao->fail_timer.reset();
	ao->filter = filter_chain_new();
	notify_init(ao->notify);
	ao->command = AO_COMMAND_NONE;

	ao->data = ao->plugin->init(ao->config_audio_format ? &ao->out_audio_format : nullptr,
	                            param, error_r);
	// The plugin has already set the error, so only the chain is released here.
	if (ao->data == nullptr) {
		filter_free(ao->filter);
		ao->filter = nullptr;
		return false;
	}

	audio_output_create_mixer(ao, param);

	GError *error = nullptr;
	ao->convert_filter = filter_new(&convert_filter_plugin, nullptr, &error);
	assert(ao->convert_filter != nullptr);
	// The chain owns the filter from here on; ao->convert_filter merely points into it, and
	// audio_output_finish frees the chain alone.
	filter_chain_append(ao->filter, ao->convert_filter);

	return true;
}

} // namespace qlx
