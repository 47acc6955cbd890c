// output_test_env.h — the output framework brought up from a configuration text, with a
// test clock for the fail timer and the volume cache, a pool of chunks and helpers to
// fill them.
#pragma once
#include "core/conf.h"
#include "core/event_pipe.h"
#include "core/idle.h"
#include "core/notify.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "output/output_all.h"
#include "output/output_internal.h"
#include "output/output_list.h"
#include "output/stopwatch.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "unit/output/fake_output.h"
#include "unit/temp_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qlx::test {

inline constexpr audio_format CD = {44100, 16, 2, false};

// An "audio_output" block; `extra` holds further lines.
inline std::string output_block(std::string_view type, std::string_view name,
                                std::string_view extra = "")
{
	std::string s = "audio_output {\n\ttype \"";
	s += type;
	s += "\"\n\tname \"";
	s += name;
	s += "\"\n";
	s += extra;
	s += "}\n";
	return s;
}

// The clock of every stopwatch while a test runs; starts far from zero. Under a mutex:
// 64-bit atomics would need libatomic on the 32-bit target.
inline std::mutex test_clock_mutex;
inline int64_t test_now_us = 1'000'000'000;

inline int64_t test_clock()
{
	const std::lock_guard lock(test_clock_mutex);
	return test_now_us;
}

inline void advance_clock(double seconds)
{
	const std::lock_guard lock(test_clock_mutex);
	test_now_us += std::llround(seconds * 1e6);
}

// Collects every log message, from any thread, while it exists.
class thread_log_capture {
public:
	thread_log_capture() { old_ = g_log_set_default_handler(handler, this); }
	~thread_log_capture() { g_log_set_default_handler(old_, nullptr); }
	thread_log_capture(const thread_log_capture &) = delete;
	thread_log_capture &operator=(const thread_log_capture &) = delete;

	bool contains(GLogLevelFlags level, std::string_view text) const
	{
		const std::lock_guard lock(mutex_);
		for (const auto &e : entries_)
			if (e.first == level && e.second.find(text) != std::string::npos)
				return true;
		return false;
	}

	std::string dump() const
	{
		const std::lock_guard lock(mutex_);
		std::string s;
		for (const auto &e : entries_)
			s += std::to_string(e.first) + ": " + e.second + "\n";
		return s;
	}

private:
	static void handler(const gchar *, GLogLevelFlags level, const gchar *message,
	                    gpointer data)
	{
		auto *self = static_cast<thread_log_capture *>(data);
		const std::lock_guard lock(self->mutex_);
		self->entries_.emplace_back(GLogLevelFlags(level & G_LOG_LEVEL_MASK), message);
	}

	mutable std::mutex mutex_;
	std::vector<std::pair<GLogLevelFlags, std::string>> entries_;
	GLogFunc old_;
};

// Polls `pred` (a condition that another thread makes true) with a generous bound.
template <typename Pred> bool eventually(Pred pred)
{
	for (int i = 0; i < 20000; ++i) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return pred();
}

// The test plays the part of the player thread: it owns the pool and the notify the
// output threads wake.
class output_test : public ::testing::Test {
protected:
	static constexpr unsigned POOL_CHUNKS = 32;

	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		stopwatch_set_clock_for_test(test_clock);
		config_global_init();
		tag_pool_init();
		event_pipe_init();
		idle_init();
		{
			const std::lock_guard lock(fake_registry_mutex);
			fake_registry.clear();
		}
		buffer = music_buffer_new(POOL_CHUNKS);
	}

	void TearDown() override
	{
		stop();
		music_buffer_free(buffer);
		idle_deinit();
		event_pipe_deinit();
		tag_pool_deinit();
		config_global_finish();
		audio_output_plugins_set_for_test(nullptr);
		audio_output_plugin_set_drain(&fake_output_plugin, nullptr);
		stopwatch_set_clock_for_test(nullptr);
	}

	// Loads the configuration and creates the outputs, with the fake plug-ins built
	// in beside the null output.
	void start(const std::string &config)
	{
		load_config(config);
		static const audio_output_plugin *const plugins[] = {
		        audio_output_plugins[0],     &fake_output_plugin,
		        &fake_nopause_output_plugin, &fake_absent_output_plugin,
		        &fake_present_output_plugin, nullptr,
		};
		audio_output_plugins_set_for_test(plugins);
		audio_output_plugin_set_drain(&fake_output_plugin, fake_drain);
		audio_output_all_init(player_notify);
		started = true;
	}

	void stop()
	{
		if (!started)
			return;
		fake_release_all();
		audio_output_all_close();
		audio_output_all_finish();
		started = false;
	}

	// A chunk of `length` bytes (whole frames) whose bytes count up from `seed`.
	music_chunk *pcm_chunk(unsigned seed, size_t length = 1024, audio_format format = CD)
	{
		music_chunk *chunk = music_buffer_allocate(buffer);
		EXPECT_NE(chunk, nullptr);
		size_t room = 0;
		auto *dest = static_cast<unsigned char *>(
		        music_chunk_write(chunk, format, 0.0f, 128, &room));
		EXPECT_LE(length, room);
		for (size_t i = 0; i < length; ++i)
			dest[i] = (unsigned char)(seed + i);
		music_chunk_expand(chunk, format, length);
		return chunk;
	}

	static std::vector<unsigned char> pcm_bytes(unsigned seed, size_t length = 1024)
	{
		std::vector<unsigned char> v(length);
		for (size_t i = 0; i < length; ++i)
			v[i] = (unsigned char)(seed + i);
		return v;
	}

	// Plays the chunks made from these seeds; each must be accepted.
	void play_seeds(std::initializer_list<unsigned> seeds)
	{
		for (unsigned seed : seeds)
			ASSERT_TRUE(audio_output_all_play(pcm_chunk(seed)));
	}

	// Waits until every chunk is back in the pool.
	bool drained()
	{
		return eventually([] { return audio_output_all_check() == 0; });
	}

	unsigned chunks_out() const
	{
		const std::lock_guard lock(buffer->mutex);
		return buffer->num_allocated;
	}

	static audio_output *output(unsigned i) { return audio_output_get(i); }

	music_buffer *buffer = nullptr;
	notify player_notify;
	bool started = false;
};

} // namespace qlx::test
