// output_thread.cpp — the output thread: opening and closing the device and its filter
// chain, the pause loop, and playing chunks until a command arrives.
#define G_LOG_DOMAIN "output"
#include "output/output_thread.h"

#include "core/free_with.h"
#include "filter/convert_filter_plugin.h"
#include "filter/filter_api.h"
#include "output/output_api.h"
#include "output/output_internal.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include <cassert>
#include <system_error>

namespace qlx {

namespace {

bool command_pending(const audio_output *ao)
{
	return ao->command != AO_COMMAND_NONE;
}

void ao_command_finished(audio_output *ao)
{
	assert(ao->command != AO_COMMAND_NONE);

	ao->command = AO_COMMAND_NONE;
	notify_signal(audio_output_client_notify);
}

void start_fail_timer(audio_output *ao)
{
	const std::lock_guard lock(ao->mutex);
	assert(!ao->fail_timer.has_value());
	ao->fail_timer = stopwatch_started();
}

// The next play starts at the head of the pipe.
void forget_chunk(audio_output *ao)
{
	const std::lock_guard lock(ao->mutex);
	ao->chunk = nullptr;
}

// The chunk after `chunk`, which the player may be linking right now.
music_chunk *next_chunk(music_chunk *chunk)
{
	return std::atomic_ref(chunk->next).load(std::memory_order_acquire);
}

void ao_open(audio_output *ao)
{
	assert(!ao->open);
	assert(ao->pipe != nullptr);
	{
		const std::lock_guard lock(ao->mutex);
		assert(!ao->fail_timer.has_value());
		assert(ao->chunk == nullptr);
	}

	GError *error = nullptr;
	const audio_format *filter_format = filter_open(ao->filter, ao->in_audio_format, &error);
	if (filter_format == nullptr) {
		const unique_gerror owned(error);
		g_warning("Failed to open filter for \"%s\" [%s]: %s", ao->name.c_str(),
		          ao->plugin->name, error->message);
		start_fail_timer(ao);
		return;
	}

	if (!ao->config_audio_format)
		ao->out_audio_format = *filter_format;

	if (!ao->plugin->open(ao->data, &ao->out_audio_format, &error)) {
		const unique_gerror owned(error);
		g_warning("Failed to open \"%s\" [%s]: %s", ao->name.c_str(), ao->plugin->name,
		          error != nullptr ? error->message : "unknown error");
		filter_close(ao->filter);
		start_fail_timer(ao);
		return;
	}

	// The chain ends in exactly the format the device chose.
	convert_filter_set(ao->convert_filter, ao->out_audio_format);

	{
		const std::lock_guard lock(ao->mutex);
		ao->open = true;
	}

	const audio_format &out = ao->out_audio_format;
	g_debug("opened plugin=%s name=\"%s\" audio_format=%u:%u:%u:%u", ao->plugin->name,
	        ao->name.c_str(), out.sample_rate, out.bits, out.channels,
	        unsigned(out.reverse_endian));

	const audio_format &in = ao->in_audio_format;
	if (in != out)
		g_debug("converting from %u:%u:%u:%u", in.sample_rate, in.bits, in.channels,
		        unsigned(in.reverse_endian));
}

// With `failed`, the fail timer starts in the same step as the output is marked closed:
// the controlling thread reopens a closed output unless its timer runs, and must never
// see it closed without one.
void ao_close(audio_output *ao, bool failed = false)
{
	assert(ao->open);

	{
		const std::lock_guard lock(ao->mutex);
		ao->pipe = nullptr;
		ao->chunk = nullptr;
		ao->open = false;
		if (failed) {
			assert(!ao->fail_timer.has_value());
			ao->fail_timer = stopwatch_started();
		}
	}

	ao->plugin->close(ao->data);
	filter_close(ao->filter);

	g_debug("closed plugin=%s name=\"%s\"", ao->plugin->name, ao->name.c_str());
}

void ao_cancel_device(audio_output *ao)
{
	if (ao->plugin->cancel != nullptr)
		ao->plugin->cancel(ao->data);
}

void ao_reopen_filter(audio_output *ao)
{
	filter_close(ao->filter);

	GError *error = nullptr;
	if (filter_open(ao->filter, ao->in_audio_format, &error) == nullptr) {
		const unique_gerror owned(error);
		g_warning("Failed to open filter for \"%s\" [%s]: %s", ao->name.c_str(),
		          ao->plugin->name, error->message);

		ao->pipe = nullptr;
		{
			const std::lock_guard lock(ao->mutex);
			ao->chunk = nullptr;
			ao->open = false;
		}
		ao->plugin->close(ao->data);
		start_fail_timer(ao);
		return;
	}

	convert_filter_set(ao->convert_filter, ao->out_audio_format);
}

void ao_reopen(audio_output *ao)
{
	if (!ao->config_audio_format) {
		// The device takes the new format.
		if (ao->open) {
			music_pipe *const mp = ao->pipe;
			ao_close(ao);
			ao->pipe = mp;
		}

		ao->out_audio_format = ao->in_audio_format;
		ao_open(ao);
	} else if (!ao->open) {
		ao_open(ao);
	} else {
		// The device keeps its configured format; only the conversion changes.
		ao_reopen_filter(ao);
	}
}

// Takes the output out of service after a failure: no automatic reopening for 10 s.
void ao_fail(audio_output *ao)
{
	ao_cancel_device(ao);
	ao_close(ao, true);
}

// False when the output failed and has been closed.
bool ao_play_chunk(audio_output *ao, const music_chunk *chunk)
{
	assert(ao->filter != nullptr);
	assert(!music_chunk_is_empty(chunk));
	assert(chunk->length == 0 || chunk->audio_format == ao->in_audio_format);
	assert(chunk->length % audio_format_frame_size(ao->in_audio_format) == 0);

	if (chunk->tag != nullptr && ao->plugin->send_tag != nullptr)
		ao->plugin->send_tag(ao->data, chunk->tag);

	if (chunk->length == 0)
		return true;

	GError *error = nullptr;
	size_t size;
	const void *data = filter_filter(ao->filter, chunk->data, chunk->length, &size, &error);
	if (data == nullptr) {
		const unique_gerror owned(error);
		g_warning("\"%s\" [%s] failed to filter: %s", ao->name.c_str(), ao->plugin->name,
		          error->message);
		ao_fail(ao);
		return false;
	}

	[[maybe_unused]] const unsigned frame_size = audio_format_frame_size(ao->out_audio_format);
	const char *p = static_cast<const char *>(data);
	while (size > 0 && !command_pending(ao)) {
		const size_t nbytes = ao->plugin->play(ao->data, p, size, &error);
		if (nbytes == 0) {
			const unique_gerror owned(error);
			g_warning("\"%s\" [%s] failed to play: %s", ao->name.c_str(),
			          ao->plugin->name,
			          error != nullptr ? error->message : "unknown error");
			ao_fail(ao);
			return false;
		}

		assert(nbytes <= size);
		assert(nbytes % frame_size == 0);

		p += nbytes;
		size -= nbytes;
	}

	return true;
}

void ao_play(audio_output *ao)
{
	music_pipe *const mp = ao->pipe;
	assert(mp != nullptr);

	std::unique_lock lock(ao->mutex);
	music_chunk *chunk = ao->chunk != nullptr ? next_chunk(ao->chunk) : music_pipe_peek(mp);
	if (chunk == nullptr || command_pending(ao)) {
		// Nothing to play: chunk_finished stays set all along. The controlling thread
		// may have found this output done with the pipe's last chunk, and be about to
		// take it out under the mutex.
		ao->chunk_finished = true;
		lock.unlock();
		notify_signal(*audio_output_player_notify);
		return;
	}
	ao->chunk_finished = false;
	lock.unlock();

	// Without the mutex from here to chunk_finished: the controlling thread takes a
	// chunk out of the pipe only once this thread is past it, or, for the chunk it is
	// on, once chunk_finished is set; so none that this loop touches leaves the pipe.
	// The release store publishes that the previous chunk is played: the controlling
	// thread that sees the new value may give it back to the pool for rewriting.
	while (chunk != nullptr && !command_pending(ao)) {
		ao->chunk.store(chunk, std::memory_order_release);
		if (!ao_play_chunk(ao, chunk)) {
			assert(ao->chunk == nullptr);
			break;
		}

		chunk = next_chunk(chunk);
	}

	lock.lock();
	ao->chunk_finished = true;
	lock.unlock();

	notify_signal(*audio_output_player_notify);
}

// Whether the player has linked a chunk this thread has not played yet.
bool has_new_chunk(audio_output *ao)
{
	const std::lock_guard lock(ao->mutex);
	music_pipe *const mp = ao->pipe;
	if (mp == nullptr)
		return false;
	return (ao->chunk != nullptr ? next_chunk(ao->chunk) : music_pipe_peek(mp)) != nullptr;
}

// Finished at once, so that the player stays free to send other commands: the device
// plays out what it holds until it is empty, a command comes or more chunks do.
void ao_drain(audio_output *ao)
{
	// Set before the sender goes on; a drain this one interrupted has just cleared it.
	{
		const std::lock_guard lock(ao->mutex);
		ao->draining = true;
	}
	ao_command_finished(ao);

	if (ao->open && ao->drain != nullptr)
		while (!command_pending(ao) && !has_new_chunk(ao) && ao->drain(ao->data)) {
		}

	{
		const std::lock_guard lock(ao->mutex);
		ao->draining = false;
	}
	notify_signal(*audio_output_player_notify);
}

// The device stays open while the plugin can pause; otherwise it is closed.
void ao_pause(audio_output *ao)
{
	ao_cancel_device(ao);

	// Closed before the command is finished: the controlling thread goes on at once
	// and must not find the output still open but about to close itself.
	if (ao->plugin->pause == nullptr) {
		ao_close(ao);
		ao_command_finished(ao);
		return;
	}

	ao->pause = true;
	ao_command_finished(ao);

	do {
		if (!ao->plugin->pause(ao->data)) {
			ao_close(ao);
			break;
		}
	} while (!command_pending(ao));

	ao->pause = false;
}

void audio_output_task(audio_output *ao)
{
	for (;;) {
		switch (ao->command.load()) {
		case AO_COMMAND_NONE:
			break;

		case AO_COMMAND_OPEN:
			ao_open(ao);
			ao_command_finished(ao);
			break;

		case AO_COMMAND_REOPEN:
			ao_reopen(ao);
			ao_command_finished(ao);
			break;

		case AO_COMMAND_CLOSE:
			// The device may have failed and closed itself while the command was on
			// its way.
			if (ao->open) {
				assert(ao->pipe != nullptr);
				ao->pipe = nullptr;
				forget_chunk(ao);
				ao_cancel_device(ao);
				ao_close(ao);
			}
			ao_command_finished(ao);
			break;

		case AO_COMMAND_PAUSE:
			if (!ao->open) {
				ao_command_finished(ao);
				break;
			}

			ao_pause(ao);
			// The command that ended the pause is handled at once.
			continue;

		case AO_COMMAND_CANCEL:
			forget_chunk(ao);
			if (ao->open)
				ao_cancel_device(ao);

			// The controlling thread empties the pipe once every output has
			// finished: stay off it until it signals again. The command came
			// with its signal in one step, so that signal is discarded here too.
			notify_discard(ao->notify);
			ao_command_finished(ao);
			notify_wait(ao->notify);
			continue;

		case AO_COMMAND_KILL:
			forget_chunk(ao);
			ao_command_finished(ao);
			return;

		case AO_COMMAND_DRAIN:
			ao_drain(ao);
			// A command that ended the drain is handled at once.
			continue;
		}

		if (ao->open)
			ao_play(ao);

		notify_wait(ao->notify);
	}
}

} // namespace

void audio_output_thread_start(audio_output *ao)
{
	assert(ao->command == AO_COMMAND_NONE);

	try {
		ao->thread = std::thread(audio_output_task, ao);
	} catch (const std::system_error &e) {
		g_error("Failed to spawn output task: %s\n", e.what());
	}
}

} // namespace qlx
