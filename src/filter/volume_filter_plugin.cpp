// volume_filter_plugin.cpp — software volume inside an output's filter chain.
#define G_LOG_DOMAIN "filter"
#include "filter/volume_filter_plugin.h"
#include "pcm/pcm_buffer.h"
#include "pcm/pcm_volume.h"
#include <atomic>
#include <cassert>
#include <cstring>

namespace qlx {
namespace {

struct volume_filter : filter {
	// Set by the mixer from the main or player thread while the output thread filters.
	std::atomic<unsigned> volume{PCM_VOLUME_1};
	// Keeps its own copy of the accepted format, since open hands out a pointer to it and filter
	// scales by it; the next successful open overwrites it.
	audio_format format{};
	pcm_buffer buffer;
};

GQuark volume_quark()
{
	return g_quark_from_static_string("pcm_volume");
}

volume_filter *to_volume(filter *f)
{
	// The static_cast checks nothing at run time, so this compares the plugin pointer that init
	// stored.
	assert(f->plugin == &volume_filter_plugin);
	return static_cast<volume_filter *>(f);
}

filter *volume_filter_init(const config_param *, GError **)
{
	auto *f = new volume_filter;
	f->plugin = &volume_filter_plugin;
	return f;
}

void volume_filter_finish(filter *f)
{
	delete to_volume(f);
}

const audio_format *volume_filter_open(filter *f, const audio_format &af, GError **error_r)
{
	volume_filter *vf = to_volume(f);

	if (af.reverse_endian) {
		g_set_error(error_r, volume_quark(), 0,
		            "Software volume for reverse endian samples is not implemented");
		return nullptr;
	}

	if (af.bits != 8 && af.bits != 16 && af.bits != 24) {
		g_set_error(error_r, volume_quark(), 0, "Unsupported audio format");
		return nullptr;
	}

	vf->format = af;
	return &vf->format;
}

void volume_filter_close(filter *f)
{
	// The level stays in the object, so a filter closed and opened again keeps its volume until
	// finish deletes it.
	pcm_buffer_deinit(to_volume(f)->buffer);
}

const void *volume_filter_filter(filter *f, const void *src, size_t src_size, size_t *dest_size_r,
                                 GError **error_r)
{
	volume_filter *vf = to_volume(f);
	// One load serves the whole block, so a change made meanwhile waits for the next call. Relaxed
	// order is enough because no other data is published through the level.
	const unsigned volume = vf->volume.load(std::memory_order_relaxed);

	*dest_size_r = src_size;
	// At full level the caller gets its own input pointer back, with nothing copied; below it, the
	// result lies in the filter's buffer.
	if (volume >= unsigned(PCM_VOLUME_1))
		return src;

	void *dest = pcm_buffer_get(vf->buffer, src_size);
	if (volume == 0) {
		memset(dest, 0, src_size);
		return dest;
	}

	// On failure the result is null, though *dest_size_r already holds the input size.
	if (!pcm_volume_copy(dest, src, src_size, vf->format, int(volume))) {
		g_set_error(error_r, volume_quark(), 0, "pcm_volume() has failed");
		return nullptr;
	}

	return dest;
}

} // namespace

const filter_plugin volume_filter_plugin = {
        .name = "volume",
        .init = volume_filter_init,
        .finish = volume_filter_finish,
        .open = volume_filter_open,
        .close = volume_filter_close,
        .filter = volume_filter_filter,
};

unsigned volume_filter_get(const filter *f)
{
	assert(f->plugin == &volume_filter_plugin);
	unsigned volume = static_cast<const volume_filter *>(f)->volume.load();
	assert(volume <= unsigned(PCM_VOLUME_1));
	return volume;
}

void volume_filter_set(filter *f, unsigned volume)
{
	// With NDEBUG this check vanishes; filter would then treat a larger level as full volume.
	assert(volume <= unsigned(PCM_VOLUME_1));
	to_volume(f)->volume.store(volume);
}

} // namespace qlx
