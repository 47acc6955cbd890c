// state_file.cpp — reading the state file at start-up and rewriting it periodically.
#define G_LOG_DOMAIN "state_file"
#include "queue/state_file.h"

#include "core/file_replace.h"
#include "core/free_with.h"
#include "mixer/volume.h"
#include "output/output_all.h"
#include "output/output_state.h"
#include "queue/playlist.h"
#include "queue/playlist_state.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qlx {

namespace {

constexpr unsigned STATE_FILE_INTERVAL_MS = 5 * 60 * 1000;

std::string state_file_path;
bool state_file_enabled = false;
// Zero means that no timer is running; GLib hands out only ids above zero.
guint save_state_source_id = 0;

// Returning true keeps the GLib source alive. The result of the write is ignored, so a failed save
// waits for the next tick.
gboolean timer_save_state_file(gpointer)
{
	state_file_write();
	return true;
}

} // namespace

void state_file_save(FILE *fp)
{
	save_sw_volume_state(fp);
	if (audio_output_count() > 0)
		saveAudioDevicesState(fp);
	playlist_state_save(fp, &g_playlist);
}

// Offers each line to the readers in turn; the first that accepts it ends the search.
// playlist_state_restore also gets the stream, so it can read on past its line.
void state_file_load(FILE *fp)
{
	// getline allocates and grows this one buffer, so it is freed once, after the loop.
	char *line = nullptr;
	size_t capacity = 0;
	while (getline(&line, &capacity, fp) >= 0) {
		g_strchomp(line);
		if (!read_sw_volume_state(line) && !readAudioDevicesState(line) &&
		    !playlist_state_restore(line, fp, &g_playlist))
			g_warning("Unrecognized line in state file: %s", line);
	}
	free(line);
}

bool state_file_write()
{
	g_debug("Saving state file %s", state_file_path.c_str());

	file_replace fr;
	FILE *fp = file_replace_open(fr, state_file_path.c_str());
	if (fp == nullptr) {
		g_warning("failed to create %s: %s", state_file_path.c_str(), g_strerror(errno));
		return false;
	}

	state_file_save(fp);

	if (!file_replace_commit(fr)) {
		g_warning("failed to create %s: %s", state_file_path.c_str(), g_strerror(errno));
		return false;
	}
	return true;
}

void state_file_read()
{
	g_debug("Loading state file %s", state_file_path.c_str());

	const unique_file fp(fopen(state_file_path.c_str(), "r"));
	if (fp == nullptr) {
		g_warning("failed to open %s: %s", state_file_path.c_str(), g_strerror(errno));
		return;
	}
	state_file_load(fp.get());
}

void state_file_init(const char *path)
{
	if (path == nullptr)
		return;

	state_file_path = path;
	state_file_enabled = true;
	// The path must be set before this call. The timer starts only afterwards, so no periodic save
	// can run before the old state is read.
	state_file_read();
	save_state_source_id = g_timeout_add(STATE_FILE_INTERVAL_MS, timer_save_state_file, nullptr);
}

void state_file_finish()
{
	if (!state_file_enabled)
		return;

	if (save_state_source_id != 0)
		g_source_remove(save_state_source_id);
	save_state_source_id = 0;

	// The last write still needs the path, which is therefore cleared only afterwards.
	state_file_write();

	state_file_enabled = false;
	state_file_path.clear();
}

} // namespace qlx
