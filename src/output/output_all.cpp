// output_all.cpp — all configured outputs and the one pipe of chunks they share.
#define G_LOG_DOMAIN "output"
#include "output/output_all.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "core/idle.h"
#include "mixer/mixer_control.h"
#include "output/output_control.h"
#include "output/output_init.h"
#include "output/output_internal.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include <cassert>
#include <memory>
#include <vector>

namespace qlx {

notify audio_output_client_notify;
notify *audio_output_player_notify = nullptr;

namespace {

std::unique_ptr<audio_output[]> audio_outputs;
unsigned num_audio_outputs = 0;

// Of the controlling thread. Null together while the outputs are closed.
music_pipe *g_mp = nullptr;
music_buffer *g_music_buffer = nullptr;
audio_format input_audio_format{}; // of the chunks in g_mp

unsigned audio_output_config_count()
{
	unsigned count = 0;
	for (const config_param *param = config_get_next_param(CONF_AUDIO_OUTPUT, nullptr);
	     param != nullptr; param = config_get_next_param(CONF_AUDIO_OUTPUT, param))
		++count;
	return count;
}

// Opens newly enabled outputs, closes disabled ones, retries failed ones after their
// delay. True if any output is usable.
bool audio_output_all_update()
{
	if (!audio_format_defined(input_audio_format))
		return false;

	bool usable = false;
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		usable = audio_output_update(&audio_outputs[i], input_audio_format, g_mp) || usable;
	return usable;
}

// Waits until every output thread has finished its command. An output that closed
// itself after a failure still finishes the command it was sent, and a later command
// must not find it pending.
void audio_output_wait_all()
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		while (audio_outputs[i].command != AO_COMMAND_NONE)
			notify_wait(audio_output_client_notify);
}

// Under ao->mutex: has the output finished with the pipe's head chunk?
bool chunk_is_consumed_in(const audio_output *ao, const music_chunk *chunk)
{
	if (!ao->open)
		return true;

	if (ao->chunk == nullptr)
		return false; // not started yet

	assert(chunk == ao->chunk || music_pipe_contains(g_mp, ao->chunk));

	if (chunk != ao->chunk) {
		// The output is further on.
		assert(chunk->next != nullptr);
		return true;
	}

	return ao->chunk_finished && chunk->next == nullptr;
}

bool chunk_is_consumed(const music_chunk *chunk)
{
	for (unsigned i = 0; i < num_audio_outputs; ++i) {
		audio_output *ao = &audio_outputs[i];

		// Checked for every chunk played, so first without the mutex that the output
		// thread takes: an output that is on a later chunk has played this one. Its
		// chunk only moves on through the pipe, or back to nullptr, and later loads
		// never return an older value than one this thread saw; the acquire pairs
		// with the output thread's release store, so its reads of this chunk happen
		// before the pool hands it out again.
		const music_chunk *at = ao->chunk.load(std::memory_order_acquire);
		if (ao->open && at != nullptr && at != chunk)
			continue;

		const std::lock_guard lock(ao->mutex);
		if (!chunk_is_consumed_in(ao, chunk))
			return false;
	}
	return true;
}

} // namespace

void audio_output_all_init(notify &player_notify)
{
	notify_init(audio_output_client_notify);
	audio_output_player_notify = &player_notify;

	const unsigned configured = audio_output_config_count();
	num_audio_outputs = configured > 0 ? configured : 1;
	audio_outputs = std::make_unique<audio_output[]>(num_audio_outputs);

	const config_param *param = nullptr;
	for (unsigned i = 0; i < num_audio_outputs; ++i) {
		audio_output *ao = &audio_outputs[i];

		if (configured > 0)
			param = config_get_next_param(CONF_AUDIO_OUTPUT, param);
		else
			assert(num_audio_outputs == 1);

		GError *error = nullptr;
		if (!audio_output_init(ao, param, &error)) {
			const unique_gerror owned(error);
			if (param != nullptr)
				g_error("line %i: %s", param->line, error->message);
			else
				g_error("%s", error->message);
		}

		for (unsigned j = 0; j < i; ++j)
			if (audio_outputs[j].name == ao->name)
				g_error("output devices with identical names: %s\n",
				        ao->name.c_str());
	}
}

void audio_output_all_finish()
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		audio_output_finish(&audio_outputs[i]);

	audio_outputs.reset();
	num_audio_outputs = 0;

	notify_deinit(audio_output_client_notify);
	audio_output_player_notify = nullptr;
}

unsigned audio_output_count()
{
	return num_audio_outputs;
}

audio_output *audio_output_get(unsigned i)
{
	assert(i < num_audio_outputs);
	return &audio_outputs[i];
}

audio_output *audio_output_find(const char *name)
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		if (audio_outputs[i].name == name)
			return &audio_outputs[i];
	return nullptr;
}

bool audio_output_all_open(const audio_format &format, music_buffer *buffer)
{
	assert(buffer != nullptr);
	assert(g_music_buffer == nullptr || g_music_buffer == buffer);
	assert((g_mp == nullptr) == (g_music_buffer == nullptr));
	assert(g_mp == nullptr || music_pipe_check_format(g_mp, format));
	assert(g_mp == nullptr || music_pipe_size(g_mp) == 0 || format == input_audio_format);

	g_music_buffer = buffer;
	if (g_mp == nullptr)
		g_mp = music_pipe_new();
	input_audio_format = format;

	// An explicit open retries failed outputs at once.
	for (unsigned i = 0; i < num_audio_outputs; ++i) {
		audio_output *ao = &audio_outputs[i];
		const std::lock_guard lock(ao->mutex);
		if (!ao->open)
			ao->fail_timer.reset();
	}

	audio_output_all_update();

	bool enabled = false, open = false;
	for (unsigned i = 0; i < num_audio_outputs; ++i) {
		enabled = enabled || audio_outputs[i].enabled;
		open = open || audio_outputs[i].open;
	}

	if (!enabled)
		g_warning("All audio outputs are disabled");

	if (!open) {
		audio_output_all_close();
		return false;
	}
	return true;
}

bool audio_output_all_play(music_chunk *chunk, bool wake)
{
	assert(g_music_buffer != nullptr);
	assert(g_mp != nullptr);
	assert(chunk != nullptr);
	assert(music_chunk_check_format(chunk, input_audio_format));

	if (!audio_output_all_update())
		return false;

	music_pipe_push(g_mp, chunk);

	if (wake)
		audio_output_all_wake();
	return true;
}

void audio_output_all_wake()
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		audio_output_play(&audio_outputs[i]);
}

unsigned audio_output_all_check()
{
	assert(g_music_buffer != nullptr);
	assert(g_mp != nullptr);

	music_chunk *chunk;
	while ((chunk = music_pipe_peek(g_mp)) != nullptr) {
		if (!chunk_is_consumed(chunk))
			return music_pipe_size(g_mp);

		// The tail chunk: the open outputs are parked on it. Hold all their mutexes
		// until it has left the pipe, and make them start at the head again.
		std::vector<std::unique_lock<std::mutex>> locks;
		if (chunk->next == nullptr) {
			for (unsigned i = 0; i < num_audio_outputs; ++i) {
				audio_output *ao = &audio_outputs[i];
				std::unique_lock lock(ao->mutex);
				if (!ao->open)
					continue;

				assert(ao->chunk == chunk);
				assert(ao->chunk_finished);
				ao->chunk = nullptr;
				locks.push_back(std::move(lock));
			}
		}

		music_chunk *shifted = music_pipe_shift(g_mp);
		assert(shifted == chunk);
		locks.clear();

		music_buffer_return(g_music_buffer, shifted);
	}

	return 0;
}

bool audio_output_all_wait(unsigned threshold)
{
	if (audio_output_all_check() < threshold)
		return true;

	notify_wait(*audio_output_player_notify);
	return audio_output_all_check() < threshold;
}

void audio_output_all_pause()
{
	audio_output_all_update();

	for (unsigned i = 0; i < num_audio_outputs; ++i)
		if (audio_outputs[i].open)
			audio_output_pause(&audio_outputs[i]);

	audio_output_wait_all();
}

void audio_output_all_cancel()
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		if (audio_outputs[i].open)
			audio_output_cancel(&audio_outputs[i]);

	audio_output_wait_all();

	if (g_mp != nullptr) {
		assert(g_music_buffer != nullptr);
		music_pipe_clear(g_mp, g_music_buffer);
	}
}

void audio_output_all_drain()
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		if (audio_outputs[i].open)
			audio_output_drain(&audio_outputs[i]);
}

bool audio_output_all_drained()
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		if (!audio_output_drained(&audio_outputs[i]))
			return false;
	return true;
}

void audio_output_all_close()
{
	for (unsigned i = 0; i < num_audio_outputs; ++i)
		audio_output_close(&audio_outputs[i]);

	if (g_mp != nullptr) {
		assert(g_music_buffer != nullptr);
		music_pipe_clear(g_mp, g_music_buffer);
		music_pipe_free(g_mp);
		g_mp = nullptr;
	}

	g_music_buffer = nullptr;
	audio_format_clear(input_audio_format);
}

bool audio_output_enable_index(unsigned i)
{
	if (i >= num_audio_outputs)
		return false;

	audio_outputs[i].enabled = true;
	idle_add(IDLE_OUTPUT);
	return true;
}

bool audio_output_disable_index(unsigned i)
{
	if (i >= num_audio_outputs)
		return false;

	audio_output *ao = &audio_outputs[i];
	ao->enabled = false;
	idle_add(IDLE_OUTPUT);

	if (ao->mixer != nullptr) {
		mixer_close(ao->mixer);
		idle_add(IDLE_MIXER);
	}
	return true;
}

} // namespace qlx
