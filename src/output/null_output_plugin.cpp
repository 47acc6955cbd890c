// null_output_plugin.cpp — discards PCM, paced by a timer so that playback takes as long
// as it would on a real device.
#define G_LOG_DOMAIN "output"
#include "output/null_output_plugin.h"

#include "core/conf.h"
#include "output/output_api.h"
#include "output/timer.h"

#include <cassert>

namespace qlx {

namespace {

struct null_data {
	bool sync;
	struct timer *timer = nullptr; // while open with sync
};

void *null_init(const audio_format *, const config_param *param, GError **)
{
	null_data *nd = new null_data;
	nd->sync = config_get_block_bool(param, "sync", true);
	return nd;
}

void null_finish(void *data)
{
	null_data *nd = static_cast<null_data *>(data);
	assert(nd->timer == nullptr);
	delete nd;
}

bool null_open(void *data, audio_format *audio_format, GError **)
{
	null_data *nd = static_cast<null_data *>(data);
	if (nd->sync)
		nd->timer = timer_new(*audio_format);
	return true;
}

void null_close(void *data)
{
	null_data *nd = static_cast<null_data *>(data);
	if (nd->timer != nullptr) {
		timer_free(nd->timer);
		nd->timer = nullptr;
	}
}

size_t null_play(void *data, const void *, size_t size, GError **)
{
	null_data *nd = static_cast<null_data *>(data);
	if (!nd->sync)
		return size;

	// One chunk ahead of the clock: the first chunk only starts it.
	if (!nd->timer->started)
		timer_start(nd->timer);
	else
		timer_sync(nd->timer);

	timer_add(nd->timer, size);
	return size;
}

void null_cancel(void *data)
{
	null_data *nd = static_cast<null_data *>(data);
	if (nd->sync)
		timer_reset(nd->timer);
}

} // namespace

const audio_output_plugin null_output_plugin = {
        .name = "null",
        .test_default_device = nullptr,
        .init = null_init,
        .finish = null_finish,
        .open = null_open,
        .close = null_close,
        .send_tag = nullptr,
        .play = null_play,
        .cancel = null_cancel,
        .pause = nullptr,
        .mixer_plugin = nullptr,
};

} // namespace qlx
