// volume.cpp — the global volume and its cache.
#define G_LOG_DOMAIN "volume"
#include "mixer/volume.h"

#include "core/idle.h"
#include "mixer/mixer_all.h"
#include "output/stopwatch.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <optional>

namespace qlx {

namespace {

// Holds two separate values: the last software volume set or restored, which goes to the state
// file, and a cached mean from the mixers, which answers reads. A change updates the first and
// invalidates the second before it reaches the mixers. volume_init must run before a read, because
// the timer it starts measures the cache's age.
constexpr const char SW_VOLUME_STATE[] = "sw_volume: ";

// Seconds for which a volume read from the mixers is answered from the cache.
constexpr double HARDWARE_VOLUME_CACHE = 1.0;

unsigned last_software_volume = 100;
int last_hardware_volume = -1; // negative: the next read asks the mixers
std::optional<stopwatch> hardware_volume_timer;

} // namespace

void volume_init()
{
	last_software_volume = 100;
	last_hardware_volume = -1;
	hardware_volume_timer = stopwatch_started();
}

void volume_finish()
{
	hardware_volume_timer.reset();
}

int volume_level_get()
{
	assert(hardware_volume_timer.has_value());

	if (last_hardware_volume < 0 ||
	    stopwatch_elapsed(*hardware_volume_timer) >= HARDWARE_VOLUME_CACHE) {
		last_hardware_volume = mixer_all_get_volume();
		stopwatch_restart(*hardware_volume_timer);
	}

	return last_hardware_volume;
}

bool volume_level_change(unsigned volume)
{
	assert(volume <= 100);

	// Recorded even if every mixer then refuses, so the state file keeps the request.
	last_software_volume = volume;
	idle_add(IDLE_MIXER);

	// Invalidated rather than filled with the request, so the next read reports what the mixers
	// answer.
	last_hardware_volume = -1;
	return mixer_all_set_volume(volume);
}

void save_sw_volume_state(FILE *fp)
{
	fprintf(fp, "%s%u\n", SW_VOLUME_STATE, last_software_volume);
}

bool read_sw_volume_state(const char *line)
{
	if (!g_str_has_prefix(line, SW_VOLUME_STATE))
		return false;

	const char *text = line + strlen(SW_VOLUME_STATE);
	char *end;
	const long volume = strtol(text, &end, 10);
	// The rest of the line must be a number and nothing more: "80" passes, while "80x" or a line
	// still ending in its newline is refused.
	if (end == text || *end != 0 || volume < 0 || volume > 100) {
		g_warning("Can't parse software volume: %s\n", text);
		return true;
	}

	last_software_volume = unsigned(volume);
	mixer_all_set_software_volume(last_software_volume);
	return true;
}

} // namespace qlx
