// output_control.cpp — the controlling side of an output: command hand-shakes, opening
// and closing with the fail timer, the mixer's share of it.
#define G_LOG_DOMAIN "output"
#include "output/output_control.h"

#include "filter/filter_api.h"
#include "mixer/mixer_control.h"
#include "output/output_api.h"
#include "output/output_internal.h"
#include "output/output_thread.h"

#include <cassert>

namespace qlx {

namespace {

// The output thread reads the command without the notify's mutex and may finish it
// before a signal sent apart had landed; that late signal would then end the wait after
// a CANCEL while this thread still empties the pipe, and the output would play chunks
// that are going back to the pool.
void ao_command_async(audio_output *ao, audio_output_command command)
{
	assert(ao->command == AO_COMMAND_NONE);

	notify_signal_with(ao->notify, [&] { ao->command = command; });
}

void ao_command(audio_output *ao, audio_output_command command)
{
	ao_command_async(ao, command);
	while (ao->command != AO_COMMAND_NONE)
		notify_wait(audio_output_client_notify);
}

void destroy_fail_timer(audio_output *ao)
{
	const std::lock_guard lock(ao->mutex);
	ao->fail_timer.reset();
}

bool audio_output_open(audio_output *ao, const audio_format &format, music_pipe *mp)
{
	assert(mp != nullptr);

	destroy_fail_timer(ao);

	// A device that fails to pause closes itself: open and pipe are read together.
	bool open;
	[[maybe_unused]] music_pipe *pipe;
	{
		const std::lock_guard lock(ao->mutex);
		open = ao->open;
		pipe = ao->pipe;
	}

	if (open && format == ao->in_audio_format) {
		assert(pipe == mp);

		// Ends the pause loop and flushes the device.
		if (ao->pause)
			ao_command(ao, AO_COMMAND_CANCEL);
		return true;
	}

	ao->in_audio_format = format;
	ao->pipe = mp;
	{
		const std::lock_guard lock(ao->mutex);
		ao->chunk = nullptr;
	}

	if (!ao->thread.joinable())
		audio_output_thread_start(ao);

	ao_command(ao, open ? AO_COMMAND_REOPEN : AO_COMMAND_OPEN);

	open = ao->open;
	if (open && ao->mixer != nullptr)
		mixer_open(ao->mixer);
	return open;
}

} // namespace

bool audio_output_update(audio_output *ao, const audio_format &format, music_pipe *mp)
{
	if (ao->enabled) {
		// For every chunk played: open in this format and not paused, without the
		// mutex that the output thread takes per play. An open output has no fail
		// timer (it starts as the output is marked closed). If the output fails just
		// after this look, the chunk is queued for nothing and the next update sees
		// it closed, as if it had failed just after the locked path below.
		if (ao->open && !ao->pause && format == ao->in_audio_format)
			return true;

		{
			const std::lock_guard lock(ao->mutex);
			if (ao->fail_timer.has_value() &&
			    stopwatch_elapsed(*ao->fail_timer) <= AUDIO_OUTPUT_FAIL_DELAY)
				return false;
		}

		return audio_output_open(ao, format, mp);
	}

	if (ao->open)
		audio_output_close(ao);
	return false;
}

void audio_output_play(audio_output *ao)
{
	if (ao->open)
		notify_signal(ao->notify);
}

void audio_output_pause(audio_output *ao)
{
	if (ao->mixer != nullptr && ao->plugin->pause == nullptr)
		mixer_auto_close(ao->mixer);

	ao_command_async(ao, AO_COMMAND_PAUSE);
}

void audio_output_cancel(audio_output *ao)
{
	ao_command_async(ao, AO_COMMAND_CANCEL);
}

void audio_output_drain(audio_output *ao)
{
	ao_command(ao, AO_COMMAND_DRAIN);
}

bool audio_output_drained(audio_output *ao)
{
	const std::lock_guard lock(ao->mutex);
	return !ao->draining;
}

void audio_output_close(audio_output *ao)
{
	{
		const std::lock_guard lock(ao->mutex);
		assert(!ao->open || !ao->fail_timer.has_value());
	}

	if (ao->mixer != nullptr)
		mixer_auto_close(ao->mixer);

	if (ao->open)
		ao_command(ao, AO_COMMAND_CLOSE);

	// Also when the device failed while the command was on its way: a closed output
	// starts afresh at the next open.
	destroy_fail_timer(ao);
}

void audio_output_finish(audio_output *ao)
{
	audio_output_close(ao);

	assert(!ao->fail_timer.has_value());

	if (ao->thread.joinable()) {
		ao_command(ao, AO_COMMAND_KILL);
		ao->thread.join();
	}

	if (ao->mixer != nullptr) {
		mixer_free(ao->mixer);
		ao->mixer = nullptr;
	}

	ao->plugin->finish(ao->data);
	ao->data = nullptr;

	notify_deinit(ao->notify);
	filter_free(ao->filter);
	ao->filter = nullptr;
	ao->convert_filter = nullptr;
}

} // namespace qlx
