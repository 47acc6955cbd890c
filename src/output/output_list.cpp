// output_list.cpp — the built-in output plug-ins and their lookup.
#define G_LOG_DOMAIN "output"
#include "output/output_list.h"

#include "output/fifo_output_plugin.h"
#include "output/null_output_plugin.h"
#include "output/output_api.h"

#include <cstring>
#include <map>

namespace qlx {

// Keeps the table of built-in plug-ins and finds a record by name with a linear scan. Lookup goes
// through the list in use, which a test can swap, while the printed listing reads the built-in
// table directly. Drain functions sit in a separate map keyed by the record's address.
const audio_output_plugin *const audio_output_plugins[] = {
        &null_output_plugin,
        &fifo_output_plugin,
        nullptr,
};

namespace {

const audio_output_plugin *const *test_list = nullptr;

// Few entries, written at start-up only.
std::map<const audio_output_plugin *, audio_output_drain_fn> &drains()
{
	// Built on the first call, so it is ready however early a caller comes.
	static std::map<const audio_output_plugin *, audio_output_drain_fn> map;
	return map;
}

} // namespace

const audio_output_plugin *const *audio_output_plugin_list()
{
	return test_list != nullptr ? test_list : audio_output_plugins;
}

const audio_output_plugin *audio_output_plugin_get(const char *name)
{
	// The match is exact and case-sensitive; with duplicate names the earlier entry wins.
	for (const audio_output_plugin *const *p = audio_output_plugin_list(); *p != nullptr; ++p)
		if (strcmp((*p)->name, name) == 0)
			return *p;

	return nullptr;
}

void audio_output_plugin_print_all_types(FILE *fp)
{
	for (const audio_output_plugin *const *p = audio_output_plugins; *p != nullptr; ++p)
		fprintf(fp, "%s ", (*p)->name);

	fputc('\n', fp);
	fflush(fp);
}

void audio_output_plugin_set_drain(const audio_output_plugin *plugin, audio_output_drain_fn drain)
{
	// A null drain removes the entry, so the map never stores a null function.
	if (drain != nullptr)
		drains()[plugin] = drain;
	else
		drains().erase(plugin);
}

audio_output_drain_fn audio_output_plugin_get_drain(const audio_output_plugin *plugin)
{
	const auto i = drains().find(plugin);
	return i != drains().end() ? i->second : nullptr;
}

void audio_output_plugins_set_for_test(const audio_output_plugin *const *list)
{
	test_list = list;
}

} // namespace qlx
