// output_state.cpp — saving and restoring the enable flags of the outputs.
#define G_LOG_DOMAIN "output"
#include "output/output_state.h"

#include "output/output_all.h"
#include "output/output_internal.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <glib.h>

namespace qlx {

namespace {

constexpr const char AUDIO_DEVICE_STATE[] = "audio_device_state:";

} // namespace

void saveAudioDevicesState(FILE *fp)
{
	assert(audio_output_count() > 0);

	for (unsigned i = 0; i < audio_output_count(); ++i) {
		const audio_output *ao = audio_output_get(i);
		fprintf(fp, "%s%d:%s\n", AUDIO_DEVICE_STATE, ao->enabled ? 1 : 0, ao->name.c_str());
	}
}

bool readAudioDevicesState(const char *line)
{
	if (!g_str_has_prefix(line, AUDIO_DEVICE_STATE))
		return false;

	const char *text = line + strlen(AUDIO_DEVICE_STATE);
	char *end;
	const long value = strtol(text, &end, 10);
	if (end == text || *end != ':' || (value != 0 && value != 1))
		return false;

	// Only the disabled state is carried over: an output otherwise keeps the
	// "enabled" value of its block.
	if (value == 1)
		return true;

	const char *name = end + 1;
	audio_output *ao = audio_output_find(name);
	if (ao == nullptr) {
		g_log(nullptr, G_LOG_LEVEL_DEBUG, "Ignoring device state for '%s'", name);
		return true;
	}

	ao->enabled = false;
	return true;
}

} // namespace qlx
