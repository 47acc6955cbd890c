// mixer_all.cpp — volume across every output's mixer.
#define G_LOG_DOMAIN "mixer"
#include "mixer/mixer_all.h"

#include "mixer/mixer_control.h"
#include "mixer/software_mixer_plugin.h"
#include "output/output_all.h"
#include "output/output_internal.h"

#include <cassert>

namespace qlx {

// Fans volume requests out over the outputs, leaving the opening, locking and failure handling to
// mixer_control. Reads and ordinary sets skip disabled outputs and those without a mixer, while
// the software setter ignores the enabled flag.
int mixer_all_get_volume()
{
	unsigned count = 0;
	int total = 0;

	for (unsigned i = 0; i < audio_output_count(); ++i) {
		const audio_output *ao = audio_output_get(i);
		if (!ao->enabled || ao->mixer == nullptr)
			continue;

		const int volume = mixer_get_volume(ao->mixer);
		if (volume >= 0) {
			total += volume;
			++count;
		}
	}

	// Integer division drops the fraction: 50 and 75 give 125 / 2 = 62. The check on count also
	// prevents a division by zero.
	return count > 0 ? total / int(count) : -1;
}

bool mixer_all_set_volume(unsigned volume)
{
	assert(volume <= 100);

	bool success = false;
	for (unsigned i = 0; i < audio_output_count(); ++i) {
		const audio_output *ao = audio_output_get(i);
		// The call stands left of ||, so an earlier success does not short-circuit the later
		// mixers.
		if (ao->enabled && ao->mixer != nullptr)
			success = mixer_set_volume(ao->mixer, volume) || success;
	}
	return success;
}

void mixer_all_set_software_volume(unsigned volume)
{
	assert(volume <= 100);

	for (unsigned i = 0; i < audio_output_count(); ++i) {
		const audio_output *ao = audio_output_get(i);
		if (ao->mixer != nullptr && ao->mixer->plugin == &software_mixer_plugin)
			mixer_set_volume(ao->mixer, volume);
	}
}

} // namespace qlx
