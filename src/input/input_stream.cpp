// input_stream.cpp — the input plug-in list, its configuration and the dispatching calls.
#define G_LOG_DOMAIN "input"
#include "input/input_stream.h"

#include "core/conf.h"
#include "input/archive_input_plugin.h"
#include "input/curl_input_plugin.h"
#include "input/file_input_plugin.h"
#include "input/input_api.h"
#include "input/lastfm_input_plugin.h"
#include "input/mms_input_plugin.h"

#include <glib.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qlx {

namespace {

// In the order input_stream_open tries them.
const input_plugin *const builtin_input_plugins[] = {
        &file_input_plugin,
        &archive_input_plugin,
        &curl_input_plugin,
        &lastfm_input_plugin,
        &mms_input_plugin,
        nullptr,
};

// Indexes here and in input_plugins_enabled must agree, so a change of list has to empty that
// vector too.
const input_plugin *const *input_plugins = builtin_input_plugins;

// Parallel to input_plugins; written by input_stream_global_init only, so every
// other thread reads it without a lock.
std::vector<uint8_t> input_plugins_enabled;

size_t input_plugin_count()
{
	size_t n = 0;
	while (input_plugins[n] != nullptr)
		++n;
	return n;
}

// The first "input" block naming the plug-in; later ones are ignored.
const config_param *input_plugin_config(const char *plugin_name)
{
	const config_param *param = nullptr;
	while ((param = config_get_next_param(CONF_INPUT, param)) != nullptr) {
		const char *name = config_get_block_string(param, "plugin", nullptr);
		if (name == nullptr)
			g_log(nullptr, G_LOG_LEVEL_ERROR,
			      "input configuration without 'plugin' name in line %d", param->line);

		// GLib aborts on a message of level ERROR, so name is not nullptr here.
		if (strcmp(name, plugin_name) == 0)
			return param;
	}
	return nullptr;
}

} // namespace

// With the flags emptied, input_stream_open refuses every URI until the next
// input_stream_global_init. The finish hooks of the old list are no longer reached either, so
// input_stream_global_finish belongs before this call.
void input_stream_replace_plugins(const input_plugin *const *plugins)
{
	input_plugins = plugins != nullptr ? plugins : builtin_input_plugins;
	input_plugins_enabled.clear();
}

void input_stream_global_init()
{
	const size_t n = input_plugin_count();
	input_plugins_enabled.assign(n, 0);

	for (size_t i = 0; i < n; ++i) {
		const input_plugin *plugin = input_plugins[i];
		const config_param *param = input_plugin_config(plugin->name);

		// Asked before init, so a plug-in that is switched off is never set up. Its flag stays 0,
		// which also keeps input_stream_open and input_stream_global_finish away from it.
		if (!config_get_block_bool(param, "enabled", true))
			continue;

		if (plugin->init == nullptr || plugin->init(param))
			input_plugins_enabled[i] = 1;
	}
}

void input_stream_global_finish()
{
	for (size_t i = 0; i < input_plugins_enabled.size(); ++i)
		if (input_plugins_enabled[i] && input_plugins[i]->finish != nullptr)
			input_plugins[i]->finish();

	// The flags are zeroed but keep their number, so a second finish calls no hook.
	input_plugins_enabled.assign(input_plugins_enabled.size(), 0);
}

bool input_stream_open(input_stream *is, const char *uri)
{
	// Reset once, not before each plug-in: what a refusing plug-in leaves in these fields is seen
	// by the next one.
	is->seekable = false;
	is->ready = false;
	is->offset = 0;
	is->error = 0;
	is->mime = nullptr;
	is->size = -1;

	for (size_t i = 0; i < input_plugins_enabled.size(); ++i) {
		const input_plugin *plugin = input_plugins[i];
		if (!input_plugins_enabled[i] || !plugin->open(is, uri))
			continue;

		// The checks go through is->plugin, not plugin, because the accepting plug-in may install
		// another record, as "lastfm" does with its wrapper.
		assert(is->plugin != nullptr);
		assert(is->plugin->close != nullptr);
		assert(is->plugin->read != nullptr);
		assert(is->plugin->eof != nullptr);
		assert(!is->seekable || is->plugin->seek != nullptr);
		return true;
	}

	return false;
}

bool input_stream_seek(input_stream *is, input_offset offset, int whence)
{
	if (is->plugin->seek == nullptr)
		return false;

	return is->plugin->seek(is, offset, whence);
}

// At position 100 of 1000 bytes, an offset of -10 gives 90 from the current position, 990 from the
// end and -1 from the start. A target past the end is allowed; it is not compared with size.
int64_t input_seek_target(int64_t position, int64_t size, int64_t offset, int whence)
{
	int64_t base;
	switch (whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = position;
		break;
	case SEEK_END:
		// Without a known size there is no end to count from.
		if (size < 0)
			return -1;
		base = size;
		break;
	default:
		return -1;
	}

	const int64_t target = base + offset;
	return target >= 0 && target <= INT32_MAX ? target : -1;
}

struct tag *input_stream_tag(input_stream *is)
{
	assert(is != nullptr);

	if (is->plugin->tag == nullptr)
		return nullptr;

	return is->plugin->tag(is);
}

int input_stream_buffer(input_stream *is)
{
	if (is->plugin->buffer == nullptr)
		return 0;

	return is->plugin->buffer(is);
}

// A size of 0 is ruled out because a result of 0 already means that no data came.
size_t input_stream_read(input_stream *is, void *ptr, size_t size)
{
	assert(ptr != nullptr);
	assert(size > 0);

	return is->plugin->read(is, ptr, size);
}

bool input_stream_eof(input_stream *is)
{
	return is->plugin->eof(is);
}

void input_stream_close(input_stream *is)
{
	// The plug-in closes first, while the record is still complete; the MIME string belongs to the
	// record and is freed here for all plug-ins.
	is->plugin->close(is);

	g_free(is->mime);
	is->mime = nullptr;
}

} // namespace qlx
