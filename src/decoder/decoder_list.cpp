// decoder_list.cpp — the decoder plug-in list, its configuration and lookups.
#define G_LOG_DOMAIN "decoder"
#include "decoder/decoder_list.h"

#include "core/conf.h"
#include "core/str_util.h"
#include "decoder/audiofile_plugin.h"
#include "decoder/decoder_api.h"
#include "decoder/faad_plugin.h"
#include "decoder/flac_plugin.h"
#include "decoder/mad_plugin.h"
#include "decoder/mp4_plugin.h"
#include "decoder/vorbis_plugin.h"

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qlx {

namespace {

// In lookup order; each plug-in takes its slot as it lands:
// "mad", "vorbis", "oggflac", "flac", "audiofile", "faad", "mp4".
const decoder_plugin *const builtin_decoder_plugins[] = {
        &mad_decoder_plugin,
        &vorbis_decoder_plugin,
        &oggflac_decoder_plugin,
        &flac_decoder_plugin,
        &audiofile_decoder_plugin,
        &faad_decoder_plugin,
        &mp4_decoder_plugin,
        nullptr,
};

// The list in use; decoder_plugin_replace_list can point it elsewhere.
const decoder_plugin *const *decoder_plugins = builtin_decoder_plugins;

// Parallel to decoder_plugins; written by decoder_plugin_init_all only, so the
// lookups read it from any thread without a lock.
std::vector<uint8_t> decoder_plugins_enabled;

// The slots in front of the terminating nullptr.
size_t decoder_plugin_count()
{
	size_t n = 0;
	while (decoder_plugins[n] != nullptr)
		++n;
	return n;
}

// The first "decoder" block naming the plug-in; later ones are ignored.
const config_param *decoder_plugin_config(const char *plugin_name)
{
	const config_param *param = nullptr;
	// Passing nullptr starts at the first block; passing the last block goes on behind it.
	while ((param = config_get_next_param(CONF_DECODER, param)) != nullptr) {
		const char *name = config_get_block_string(param, "plugin", nullptr);
		// g_error does not return, so strcmp below gets a real name.
		if (name == nullptr)
			g_error("decoder configuration without 'plugin' name in line %d",
			        param->line);

		if (strcmp(name, plugin_name) == 0)
			return param;
	}
	return nullptr;
}

using plugin_list_member = const char *const *decoder_plugin::*;

// The suffix and MIME lookups differ only in the array they search, so the caller picks it with a
// pointer to member.
const decoder_plugin *decoder_plugin_scan(plugin_list_member list, const char *text, bool next,
                                          decoder_plugin_cursor &cursor)
{
	if (text == nullptr)
		return nullptr;

	if (!next)
		cursor.index = 0;

	// Bounded by the flags, not by the list's nullptr: before decoder_plugin_init_all there are no
	// flags and nothing is found.
	while (cursor.index < decoder_plugins_enabled.size()) {
		// The index advances before the test, so a match in slot 5 leaves 6 behind and a call with
		// next = true cannot return the same plug-in again.
		const size_t i = cursor.index++;
		const decoder_plugin *plugin = decoder_plugins[i];
		if (decoder_plugins_enabled[i] && stringFoundInStringArray(plugin->*list, text))
			return plugin;
	}

	return nullptr;
}

} // namespace

void decoder_plugin_replace_list(const decoder_plugin *const *plugins)
{
	decoder_plugins = plugins != nullptr ? plugins : builtin_decoder_plugins;
	// The old flags would not fit the new list. No finish runs here, and decoder_plugin_deinit_all
	// has nothing to walk afterwards, so call it before swapping an initialised list.
	decoder_plugins_enabled.clear();
}

void decoder_plugin_init_all()
{
	const size_t n = decoder_plugin_count();
	// Slots start disabled; a plug-in that is switched off or whose init fails just keeps its 0.
	decoder_plugins_enabled.assign(n, 0);

	for (size_t i = 0; i < n; ++i) {
		const decoder_plugin *plugin = decoder_plugins[i];
		const config_param *param = decoder_plugin_config(plugin->name);

		// Plug-ins are on by default; param is nullptr for one without a block of its own, and
		// init receives the same pointer.
		if (!config_get_block_bool(param, "enabled", true))
			continue;

		// Having no init counts as success.
		if (plugin->init == nullptr || plugin->init(param))
			decoder_plugins_enabled[i] = 1;
	}
}

void decoder_plugin_deinit_all()
{
	// Plug-ins that were not enabled get no finish call, even if their init ran and failed.
	for (size_t i = 0; i < decoder_plugins_enabled.size(); ++i)
		if (decoder_plugins_enabled[i] && decoder_plugins[i]->finish != nullptr)
			decoder_plugins[i]->finish();

	// With the flags at 0, a second call finishes nothing twice.
	decoder_plugins_enabled.assign(decoder_plugins_enabled.size(), 0);
}

const decoder_plugin *decoder_plugin_from_suffix(const char *suffix, bool next,
                                                 decoder_plugin_cursor &cursor)
{
	return decoder_plugin_scan(&decoder_plugin::suffixes, suffix, next, cursor);
}

const decoder_plugin *decoder_plugin_from_mime_type(const char *mime, bool next,
                                                    decoder_plugin_cursor &cursor)
{
	return decoder_plugin_scan(&decoder_plugin::mime_types, mime, next, cursor);
}

const decoder_plugin *decoder_plugin_from_name(const char *name)
{
	// An exact, case-sensitive comparison; name must not be nullptr.
	for (size_t i = 0; i < decoder_plugins_enabled.size(); ++i)
		if (decoder_plugins_enabled[i] && strcmp(decoder_plugins[i]->name, name) == 0)
			return decoder_plugins[i];

	return nullptr;
}

void decoder_plugin_print_all_decoders(FILE *fp)
{
	for (size_t i = 0; i < decoder_plugins_enabled.size(); ++i) {
		if (!decoder_plugins_enabled[i])
			continue;

		const decoder_plugin *plugin = decoder_plugins[i];
		fprintf(fp, "[%s]", plugin->name);
		// A plug-in without suffixes still gets its line, with the name alone.
		if (plugin->suffixes != nullptr)
			for (const char *const *suffix = plugin->suffixes; *suffix != nullptr;
			     ++suffix)
				fprintf(fp, " %s", *suffix);
		fputc('\n', fp);
	}
}

} // namespace qlx
