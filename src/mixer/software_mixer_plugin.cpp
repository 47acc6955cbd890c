// software_mixer_plugin.cpp — the software mixer: a volume filter driven by 0..100.
#define G_LOG_DOMAIN "mixer"
#include "mixer/software_mixer_plugin.h"

#include "filter/filter_api.h"
#include "filter/volume_filter_plugin.h"
#include "pcm/pcm_volume.h"

#include <cassert>
#include <cmath>
#include <cstddef>

namespace qlx {

namespace {

// Keeps a volume of 0 to 100 and turns it into a level for a PCM volume filter. Callers reach the
// functions through the plugin table, and those that need the instance recover it from the base
// record. A set stores the number, then hands the converted level to the filter. Opening and
// closing have no work to do, as the filter is created in init.
struct software_mixer {
	struct mixer base;     // first: recovered from the base pointer
	struct filter *filter; // owned by the output's chain once appended
	unsigned volume = 100;
};

software_mixer *to_software_mixer(mixer *mixer)
{
	assert(mixer->plugin == &software_mixer_plugin);
	return reinterpret_cast<software_mixer *>(mixer);
}

struct mixer *software_mixer_init(const config_param *)
{
	software_mixer *sm = new software_mixer;
	mixer_init(&sm->base, &software_mixer_plugin);

	GError *error = nullptr;
	sm->filter = filter_new(&volume_filter_plugin, nullptr, &error);
	assert(sm->filter != nullptr);
	return &sm->base;
}

void software_mixer_finish(struct mixer *mixer)
{
	delete to_software_mixer(mixer);
}

bool software_mixer_open(struct mixer *)
{
	return true;
}

void software_mixer_close(struct mixer *) {}

int software_mixer_get_volume(struct mixer *mixer)
{
	return int(to_software_mixer(mixer)->volume);
}

bool software_mixer_set_volume(struct mixer *mixer, unsigned volume)
{
	assert(volume <= 100);

	software_mixer *sm = to_software_mixer(mixer);
	// Kept as given, so that a read returns the exact request rather than a value worked back from
	// the rounded level.
	sm->volume = volume;
	volume_filter_set(sm->filter, software_volume_level(volume));
	return true;
}

} // namespace

// The cast in to_software_mixer relies on base sitting at offset 0.
static_assert(offsetof(software_mixer, base) == 0);

const mixer_plugin software_mixer_plugin = {
        .init = software_mixer_init,
        .finish = software_mixer_finish,
        .open = software_mixer_open,
        .close = software_mixer_close,
        .get_volume = software_mixer_get_volume,
        .set_volume = software_mixer_set_volume,
        .global = true,
};

unsigned software_volume_level(unsigned volume)
{
	// Both ends are returned exactly, without going through floating point; a value above 100 is
	// held at unity.
	if (volume >= 100)
		return PCM_VOLUME_1;
	if (volume == 0)
		return 0;

	// The divisor is e^4 - 1 in single precision, so that the curve meets 1 at 100.
	const float fraction = float((std::exp(volume / 25.0) - 1) / 53.598148345947266);
	// Adding 0.5 rounds to nearest, as the cast truncates. Volume 50 gives (e^2 - 1) / 53.598,
	// about 0.119 of PCM_VOLUME_1.
	return unsigned(fraction * float(PCM_VOLUME_1) + 0.5);
}

filter *software_mixer_get_filter(mixer *mixer)
{
	return to_software_mixer(mixer)->filter;
}

} // namespace qlx
