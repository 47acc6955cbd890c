// archive_input_plugin.cpp — input plug-in "archive".
#define G_LOG_DOMAIN "input_archive"
#include "input/archive_input_plugin.h"

#include "archive/archive_api.h"
#include "archive/archive_list.h"
#include "input/input_api.h"

#include <glib.h>

#include <string>

namespace qlx {

namespace {

bool input_archive_open(input_stream *is, const char *uri)
{
	if (uri[0] != '/')
		return false;

	std::string path(uri);
	const char *archive, *member, *suffix;
	if (!archive_lookup(path.data(), &archive, &member, &suffix)) {
		g_debug("not an archive, lookup %s failed\n", uri);
		return false;
	}

	const archive_plugin *plugin = archive_plugin_from_suffix(suffix);
	if (plugin == nullptr) {
		g_warning("can't handle archive %s\n", archive);
		return false;
	}

	archive_file *file = plugin->open(archive);
	if (file == nullptr)
		return false;

	if (!plugin->open_stream(file, is, member)) {
		g_warning("open inarchive file %s failed\n\n", member);
		plugin->close(file);
		return false;
	}

	// "file" refused the path before, leaving its errno.
	is->error = 0;
	is->ready = true;
	return true;
}

} // namespace

// Only open: the member stream brings the archive plug-in's own slots.
const input_plugin archive_input_plugin = {
        .name = "archive",
        .open = input_archive_open,
};

} // namespace qlx
