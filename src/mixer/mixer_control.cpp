// mixer_control.cpp — opening, closing and volume access with the failure rules.
#define G_LOG_DOMAIN "mixer"
#include "mixer/mixer_control.h"

#include <cassert>

namespace qlx {

namespace {

class mixer_lock {
public:
	explicit mixer_lock(mixer *mixer) : mutex_(&mixer->mutex) { g_mutex_lock(mutex_); }
	~mixer_lock() { g_mutex_unlock(mutex_); }
	mixer_lock(const mixer_lock &) = delete;
	mixer_lock &operator=(const mixer_lock &) = delete;

private:
	GMutex *mutex_;
};

// Under the mutex.
void mixer_close_locked(mixer *mixer)
{
	if (!mixer->open)
		return;

	mixer->plugin->close(mixer);
	mixer->open = false;
}

// Under the mutex: the last access failed, so a global mixer stays closed until an
// explicit mixer_open.
void mixer_failed(mixer *mixer)
{
	assert(mixer->open);

	mixer_close_locked(mixer);
	mixer->failed = true;
}

// A global mixer is usable while its output is closed: open it on demand, unless it
// failed last time.
bool mixer_open_on_demand(mixer *mixer)
{
	if (!mixer->plugin->global)
		return true;

	bool failed;
	{
		const mixer_lock lock(mixer);
		failed = mixer->failed;
	}
	return failed || mixer_open(mixer);
}

} // namespace

mixer *mixer_new(const mixer_plugin *plugin, const config_param *param)
{
	assert(plugin != nullptr);

	mixer *mixer = plugin->init(param);
	assert(mixer == nullptr || mixer->plugin == plugin);
	return mixer;
}

void mixer_free(mixer *mixer)
{
	assert(mixer != nullptr);
	assert(mixer->plugin != nullptr);

	g_mutex_clear(&mixer->mutex);
	mixer->plugin->finish(mixer);
}

bool mixer_open(mixer *mixer)
{
	const mixer_lock lock(mixer);

	if (!mixer->open)
		mixer->open = mixer->plugin->open(mixer);

	mixer->failed = !mixer->open;
	return mixer->open;
}

void mixer_close(mixer *mixer)
{
	const mixer_lock lock(mixer);
	mixer_close_locked(mixer);
}

void mixer_auto_close(mixer *mixer)
{
	if (!mixer->plugin->global)
		mixer_close(mixer);
}

int mixer_get_volume(mixer *mixer)
{
	assert(mixer != nullptr);

	if (!mixer_open_on_demand(mixer))
		return -1;

	const mixer_lock lock(mixer);
	if (!mixer->open)
		return -1;

	const int volume = mixer->plugin->get_volume(mixer);
	if (volume < 0)
		mixer_failed(mixer);
	return volume;
}

bool mixer_set_volume(mixer *mixer, unsigned volume)
{
	assert(mixer != nullptr);
	assert(volume <= 100);

	if (!mixer_open_on_demand(mixer))
		return false;

	const mixer_lock lock(mixer);
	if (!mixer->open)
		return false;

	const bool success = mixer->plugin->set_volume(mixer, volume);
	if (!success)
		mixer_failed(mixer);
	return success;
}

} // namespace qlx
