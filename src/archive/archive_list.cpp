// archive_list.cpp — the archive plug-in list and its enabled flags.
#define G_LOG_DOMAIN "archive"
#include "archive/archive_list.h"

#include "archive/archive_api.h"
#include "archive/bz2_archive_plugin.h"
#include "core/str_util.h"

#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/stat.h>

namespace qlx {

namespace {

const archive_plugin *const archive_plugins[] = {
        &bz2_archive_plugin,
};

constexpr size_t archive_plugin_count = sizeof(archive_plugins) / sizeof(archive_plugins[0]);

// Written at start-up and shutdown only.
bool archive_plugins_enabled[archive_plugin_count];

} // namespace

void archive_plugin_init_all()
{
	for (size_t i = 0; i < archive_plugin_count; ++i) {
		const archive_plugin *plugin = archive_plugins[i];
		archive_plugins_enabled[i] = plugin->init == nullptr || plugin->init();
	}
}

void archive_plugin_deinit_all()
{
	for (size_t i = 0; i < archive_plugin_count; ++i) {
		if (archive_plugins_enabled[i] && archive_plugins[i]->finish != nullptr)
			archive_plugins[i]->finish();
		archive_plugins_enabled[i] = false;
	}
}

const archive_plugin *archive_plugin_from_suffix(const char *suffix)
{
	if (suffix == nullptr)
		return nullptr;

	for (size_t i = 0; i < archive_plugin_count; ++i)
		if (archive_plugins_enabled[i] &&
		    stringFoundInStringArray(archive_plugins[i]->suffixes, suffix))
			return archive_plugins[i];
	return nullptr;
}

bool archive_member_stat(const char *path, struct stat *st_r)
{
	// Only a file where a directory should be can hold members; anything else failing
	// is none of the lookup's business, which would warn about it.
	struct stat st;
	if (stat(path, &st) == 0 || errno != ENOTDIR)
		return false;

	std::string copy(path);
	const char *archive, *member, *suffix;
	return archive_lookup(copy.data(), &archive, &member, &suffix) &&
	       archive_plugin_from_suffix(suffix) != nullptr &&
	       stat(archive, st_r != nullptr ? st_r : &st) == 0;
}

void archive_plugin_print_all_suffixes(FILE *fp)
{
	for (size_t i = 0; i < archive_plugin_count; ++i) {
		if (!archive_plugins_enabled[i])
			continue;
		for (const char *const *s = archive_plugins[i]->suffixes; s != nullptr && *s != nullptr;
		     ++s)
			fprintf(fp, "%s ", *s);
	}
	fputc('\n', fp);
	fflush(fp);
}

} // namespace qlx
