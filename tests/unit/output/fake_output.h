// fake_output.h — output and mixer plug-ins that tests drive: they fail to open or play on
// demand, hold playback back until released, record every byte and call they receive.
// Header-only, so that the mixer tests can use them too.
#pragma once
#include "core/conf.h"
#include "db/tag.h"
#include "mixer/mixer_api.h"
#include "output/output_api.h"
#include "pcm/audio_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qlx::test {

// One instance per configured output, found by the block's "name".
struct fake_output {
	std::string name;
	bool configured_format = false; // init was given the block's "format"

	mutable std::mutex mutex;
	std::condition_variable cond; // signalled on every change

	// Behaviour, set by the test.
	unsigned open_failures = 0; // this many opens fail
	int fail_play_call = -1;    // the play call with this index (from 0) fails
	bool gated = false;         // each play call needs a permit
	unsigned permits = 0;
	size_t max_play = 0;        // bytes one play call takes at most; 0: all
	bool can_pause = true;      // what pause() answers
	unsigned open_bits = 0;     // open changes the format to this width; 0: keep
	bool hold_close = false;    // close() waits until this is cleared
	unsigned held_drains = 0;   // drain() reports audio still held for this many calls
	bool endless_drain = false; // ... or for ever

	// Record.
	bool is_open = false;
	audio_format format{}; // as opened
	std::vector<audio_format> opened_formats;
	unsigned opens = 0, closes = 0, cancels = 0, pauses = 0, play_calls = 0, drains = 0;
	std::vector<std::string> tags; // the first item of each tag received
	std::vector<unsigned char> played;
	bool playing = false; // inside play (waiting for a permit, say)

	// Wakes a gated play (or a held close) for good (shutdown of a test).
	void release()
	{
		const std::lock_guard lock(mutex);
		gated = false;
		hold_close = false;
		cond.notify_all();
	}

	void allow(unsigned n)
	{
		const std::lock_guard lock(mutex);
		permits += n;
		cond.notify_all();
	}

	// Waits (with a generous bound, so a broken framework fails instead of hanging)
	// until pred holds under the mutex.
	template <typename Pred> bool wait_for(Pred pred)
	{
		std::unique_lock lock(mutex);
		return cond.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
	}

	template <typename T> T get(T fake_output::*field) const
	{
		const std::lock_guard lock(mutex);
		return this->*field;
	}
};

inline std::mutex fake_registry_mutex;
inline std::map<std::string, std::unique_ptr<fake_output>> fake_registry;

// The instance of the output with that name (created by the output's init).
inline fake_output &fake(const std::string &name)
{
	const std::lock_guard lock(fake_registry_mutex);
	auto i = fake_registry.find(name);
	if (i == fake_registry.end()) {
		ADD_FAILURE() << "no fake output named " << name;
		static fake_output none;
		return none;
	}
	return *i->second;
}

inline void fake_release_all()
{
	const std::lock_guard lock(fake_registry_mutex);
	for (auto &entry : fake_registry)
		entry.second->release();
}

inline void *fake_init(const audio_format *format, const config_param *param, GError **)
{
	const char *name = config_get_block_string(param, "name", "default detected output");
	auto fo = std::make_unique<fake_output>();
	fo->name = name;
	fo->configured_format = format != nullptr;
	fo->open_failures = config_get_block_unsigned(param, "open_failures", 0);

	const std::lock_guard lock(fake_registry_mutex);
	fake_output *p = fo.get();
	fake_registry[name] = std::move(fo);
	return p;
}

inline void fake_finish(void *data)
{
	fake_output *fo = static_cast<fake_output *>(data);
	EXPECT_FALSE(fo->is_open) << fo->name << " finished while open";
	// Kept in the registry: tests look at the record after the outputs are gone.
}

inline GQuark fake_quark()
{
	return g_quark_from_static_string("fake_output");
}

inline bool fake_open(void *data, audio_format *format, GError **error_r)
{
	fake_output *fo = static_cast<fake_output *>(data);
	const std::lock_guard lock(fo->mutex);
	EXPECT_FALSE(fo->is_open);
	++fo->opens;
	fo->cond.notify_all();

	if (fo->open_failures > 0) {
		--fo->open_failures;
		g_set_error(error_r, fake_quark(), 0, "no such device");
		return false;
	}

	if (fo->open_bits != 0)
		format->bits = uint8_t(fo->open_bits);

	fo->is_open = true;
	fo->format = *format;
	fo->opened_formats.push_back(*format);
	return true;
}

inline void fake_close(void *data)
{
	fake_output *fo = static_cast<fake_output *>(data);
	std::unique_lock lock(fo->mutex);
	fo->cond.wait(lock, [fo] { return !fo->hold_close; });
	EXPECT_TRUE(fo->is_open);
	fo->is_open = false;
	++fo->closes;
	fo->cond.notify_all();
}

inline void fake_send_tag(void *data, const struct tag *tag)
{
	fake_output *fo = static_cast<fake_output *>(data);
	const char *title = tag_get_value(tag, TAG_ITEM_TITLE);
	const std::lock_guard lock(fo->mutex);
	fo->tags.push_back(title != nullptr ? title : "");
	fo->cond.notify_all();
}

inline size_t fake_play(void *data, const void *chunk, size_t size, GError **error_r)
{
	fake_output *fo = static_cast<fake_output *>(data);
	std::unique_lock lock(fo->mutex);
	EXPECT_TRUE(fo->is_open);

	fo->playing = true;
	fo->cond.notify_all();
	fo->cond.wait(lock, [fo] { return !fo->gated || fo->permits > 0; });
	if (fo->gated)
		--fo->permits;
	fo->playing = false;

	const unsigned call = fo->play_calls++;
	fo->cond.notify_all();
	if (int(call) == fo->fail_play_call) {
		g_set_error(error_r, fake_quark(), 0, "device unplugged");
		return 0;
	}

	size_t n = size;
	if (fo->max_play != 0 && n > fo->max_play)
		n = fo->max_play;

	const auto *p = static_cast<const unsigned char *>(chunk);
	fo->played.insert(fo->played.end(), p, p + n);
	return n;
}

inline void fake_cancel(void *data)
{
	fake_output *fo = static_cast<fake_output *>(data);
	const std::lock_guard lock(fo->mutex);
	++fo->cancels;
	fo->cond.notify_all();
}

inline bool fake_pause(void *data)
{
	fake_output *fo = static_cast<fake_output *>(data);
	std::unique_lock lock(fo->mutex);
	EXPECT_TRUE(fo->is_open);
	++fo->pauses;
	fo->cond.notify_all();
	// A device would wait for a while; a short wait keeps the loop from spinning.
	fo->cond.wait_for(lock, std::chrono::milliseconds(1));
	return fo->can_pause;
}

inline bool fake_drain(void *data)
{
	fake_output *fo = static_cast<fake_output *>(data);
	std::unique_lock lock(fo->mutex);
	++fo->drains;
	fo->cond.notify_all();
	if (!fo->endless_drain && fo->held_drains == 0)
		return false;
	if (fo->held_drains > 0)
		--fo->held_drains;
	fo->cond.wait_for(lock, std::chrono::milliseconds(1));
	return true;
}

// A hardware mixer that fails on demand.
struct fake_mixer {
	struct mixer base;
	unsigned volume = 0;
	bool fail_open = false;
	bool fail_get = false;
	bool fail_set = false;
	unsigned opens = 0, closes = 0;
};

inline fake_mixer *last_fake_mixer = nullptr;

inline mixer *fake_mixer_init(const config_param *);
inline void fake_mixer_finish(mixer *m)
{
	if (last_fake_mixer == reinterpret_cast<fake_mixer *>(m))
		last_fake_mixer = nullptr;
	delete reinterpret_cast<fake_mixer *>(m);
}
inline bool fake_mixer_open(mixer *m)
{
	fake_mixer *fm = reinterpret_cast<fake_mixer *>(m);
	++fm->opens;
	return !fm->fail_open;
}
inline void fake_mixer_close(mixer *m)
{
	++reinterpret_cast<fake_mixer *>(m)->closes;
}
inline int fake_mixer_get_volume(mixer *m)
{
	fake_mixer *fm = reinterpret_cast<fake_mixer *>(m);
	return fm->fail_get ? -1 : int(fm->volume);
}
inline bool fake_mixer_set_volume(mixer *m, unsigned volume)
{
	fake_mixer *fm = reinterpret_cast<fake_mixer *>(m);
	if (fm->fail_set)
		return false;
	fm->volume = volume;
	return true;
}

inline constexpr mixer_plugin fake_mixer_plugin = {
        .init = fake_mixer_init,
        .finish = fake_mixer_finish,
        .open = fake_mixer_open,
        .close = fake_mixer_close,
        .get_volume = fake_mixer_get_volume,
        .set_volume = fake_mixer_set_volume,
        .global = false,
};

inline constexpr mixer_plugin fake_global_mixer_plugin = {
        .init = fake_mixer_init,
        .finish = fake_mixer_finish,
        .open = fake_mixer_open,
        .close = fake_mixer_close,
        .get_volume = fake_mixer_get_volume,
        .set_volume = fake_mixer_set_volume,
        .global = true,
};

// The plugin to name in the base record is chosen by the "global" key of the block.
inline mixer *fake_mixer_init(const config_param *param)
{
	fake_mixer *fm = new fake_mixer;
	mixer_init(&fm->base, config_get_block_bool(param, "mixer_global", false)
	                              ? &fake_global_mixer_plugin
	                              : &fake_mixer_plugin);
	fm->volume = config_get_block_unsigned(param, "mixer_volume", 0);
	last_fake_mixer = fm;
	return &fm->base;
}

inline constexpr audio_output_plugin fake_output_plugin = {
        .name = "fake",
        .test_default_device = nullptr,
        .init = fake_init,
        .finish = fake_finish,
        .open = fake_open,
        .close = fake_close,
        .send_tag = fake_send_tag,
        .play = fake_play,
        .cancel = fake_cancel,
        .pause = fake_pause,
        .mixer_plugin = &fake_mixer_plugin,
};

// Cannot pause: the framework closes it for the pause.
inline constexpr audio_output_plugin fake_nopause_output_plugin = {
        .name = "fake_nopause",
        .test_default_device = nullptr,
        .init = fake_init,
        .finish = fake_finish,
        .open = fake_open,
        .close = fake_close,
        .send_tag = nullptr,
        .play = fake_play,
        .cancel = fake_cancel,
        .pause = nullptr,
        .mixer_plugin = &fake_mixer_plugin,
};

inline bool fake_no_device()
{
	return false;
}
inline bool fake_has_device()
{
	return true;
}

inline constexpr audio_output_plugin fake_absent_output_plugin = {
        .name = "fake_absent",
        .test_default_device = fake_no_device,
        .init = fake_init,
        .finish = fake_finish,
        .open = fake_open,
        .close = fake_close,
        .send_tag = nullptr,
        .play = fake_play,
        .cancel = nullptr,
        .pause = nullptr,
        .mixer_plugin = nullptr,
};

inline constexpr audio_output_plugin fake_present_output_plugin = {
        .name = "fake_present",
        .test_default_device = fake_has_device,
        .init = fake_init,
        .finish = fake_finish,
        .open = fake_open,
        .close = fake_close,
        .send_tag = nullptr,
        .play = fake_play,
        .cancel = nullptr,
        .pause = nullptr,
        .mixer_plugin = nullptr,
};

} // namespace qlx::test
