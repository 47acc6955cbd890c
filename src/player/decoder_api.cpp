// decoder_api.cpp — the calls decoder plug-ins make from the decoder thread: format
// announcement, reading with cancellation, PCM and tag submission into chunks, and
// the command acknowledgements.
#define G_LOG_DOMAIN "decoder"
#include "decoder/decoder_api.h"

#include "core/notify.h"
#include "db/song.h"
#include "input/input_stream.h"
#include "pcm/normalize.h"
#include "pcm/replay_gain.h"
#include "player/decoder_control.h"
#include "player/decoder_internal.h"
#include "player/decoder_output_format.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include <glib.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <thread>

namespace qlx {

namespace {

using dc_lock = std::unique_lock<std::mutex>;

void signal_player()
{
	assert(dc.client_notify != nullptr);
	notify_signal(*dc.client_notify);
}

// The player sleeps on its notify for many reasons; it is woken for a chunk only when
// it waits for chunks.
void flush_chunk(decoder &decoder)
{
	if (decoder_flush_chunk(&decoder))
		signal_player();
}

// Moves a new tag from the input stream, or else the song's own tag (once), into
// stream_tag. False when there was neither.
bool update_stream_tag(decoder &decoder, input_stream *is)
{
	unique_tag fresh(is != nullptr ? input_stream_tag(is) : nullptr);
	if (fresh == nullptr) {
		if (decoder.song_tag == nullptr)
			return false;
		fresh = std::move(decoder.song_tag);
	}

	decoder.stream_tag = std::move(fresh);
	return true;
}

// Puts a copy of the tag into a fresh chunk, so that it applies from the first
// sample submitted after it.
decoder_command do_send_tag(decoder &decoder, input_stream *is, const tag &t)
{
	if (decoder.chunk != nullptr) {
		flush_chunk(decoder);
	}

	assert(decoder.chunk == nullptr);

	music_chunk *chunk = decoder_get_chunk(&decoder, is);
	if (chunk == nullptr) {
		const decoder_command command = dc.command;
		assert(command != DECODE_COMMAND_NONE);
		return command;
	}

	chunk->tag = tag_dup(&t);
	return DECODE_COMMAND_NONE;
}

// The stream tag with the plug-in's items on top, if the plug-in reported any.
decoder_command send_stream_tag(decoder &decoder, input_stream *is)
{
	assert(decoder.stream_tag != nullptr);

	if (decoder.decoder_tag == nullptr)
		return do_send_tag(decoder, is, *decoder.stream_tag);

	const unique_tag merged(tag_merge(decoder.stream_tag.get(), decoder.decoder_tag.get()));
	return do_send_tag(decoder, is, *merged);
}

void command_finished_locked(decoder &decoder, dc_lock &lock)
{
	assert(dc.command != DECODE_COMMAND_NONE);
	assert(dc.command != DECODE_COMMAND_SEEK || dc.seek_error || decoder.seeking);
	assert(dc.pipe != nullptr);

	// After a failed seek the song goes on where it was, so what is buffered stays.
	if (dc.command == DECODE_COMMAND_SEEK && !dc.seek_error) {
		// Nothing from before the seek may be played.
		if (decoder.chunk != nullptr) {
			music_buffer_return(dc.buffer, decoder.chunk);
			decoder.chunk = nullptr;
		}

		music_pipe_clear(dc.pipe, dc.buffer);
	}

	dc.command = DECODE_COMMAND_NONE;
	lock.unlock();
	signal_player();
}

void wake_decoder(void *)
{
	// Taken and let go first, so that the decoder is either asleep on cond or yet to
	// look at the pool; woken after, so that it does not wake only to find the mutex
	// held.
	{
		const std::lock_guard lock(dc.mutex);
	}
	dc.cond.notify_one();
}

bool read_interrupted(const decoder &decoder)
{
	switch (dc.command.load()) {
	case DECODE_COMMAND_NONE:
		return false;
	case DECODE_COMMAND_SEEK:
		// A SEEK during initialisation is for the plug-in to handle once it has
		// started, and one it is already handling must not cut off the reads
		// that carry it out.
		return dc.state != DECODE_STATE_START && !decoder.seeking;
	default:
		return true;
	}
}

// The PCM of a decoder_data call (data), of a decoder_data_fill call (fill) or of a
// decoder_data_read call (read).
struct pcm_source {
	const void *data;
	decoder_fill_fn fill;
	decoder_read_fn read;
	void *ctx;

	// The bytes written: fewer than `length` only from `read`, where the PCM ends.
	size_t write(void *dest, size_t offset, size_t length) const
	{
		if (data != nullptr)
			memcpy(dest, static_cast<const uint8_t *>(data) + offset, length);
		else if (fill != nullptr)
			fill(ctx, dest, offset, length);
		else
			return read(ctx, dest, length);
		return length;
	}
};

// Submits up to `length` bytes from source. For a read source, *written_r gets the bytes
// it read.
decoder_command submit_pcm(decoder *decoder, input_stream *is, pcm_source source, size_t length,
                           float data_time, uint16_t bit_rate, replay_gain_info *replay_gain_info,
                           size_t *written_r = nullptr)
{
	assert(decoder != nullptr);
	assert(dc.state == DECODE_STATE_DECODE);
	assert(dc.pipe != nullptr);
	assert(length % audio_format_frame_size(dc.in_audio_format) == 0);

	if (written_r != nullptr)
		*written_r = 0;

	// An atomic read, as in decoder_get_command: the mutex would make the value no
	// fresher (the player may send a command right after either), and the player
	// takes it for every chunk it plays. A command missed here is seen by the next
	// call, or under the mutex in decoder_get_chunk before any wait for chunks.
	const decoder_command command = dc.command;
	if (command == DECODE_COMMAND_STOP || command == DECODE_COMMAND_SEEK || length == 0)
		return command;

	if (update_stream_tag(*decoder, is)) {
		const decoder_command tag_command = send_stream_tag(*decoder, is);
		if (tag_command != DECODE_COMMAND_NONE)
			return tag_command;
	}

	const audio_format &out = dc.out_audio_format;
	if (dc.in_audio_format != out) {
		const void *data = source.data;
		if (data == nullptr) {
			// The converter takes the block whole.
			void *block = pcm_buffer_get(decoder->fill_buffer, length);
			length = source.write(block, 0, length);
			data = block;
			if (written_r != nullptr)
				*written_r = length;
			if (length == 0)
				return DECODE_COMMAND_NONE;
			// A read cut short by a command.
			const decoder_command now = dc.command;
			if (now == DECODE_COMMAND_STOP || now == DECODE_COMMAND_SEEK)
				return now;
		}

		GError *error = nullptr;
		data = pcm_convert(decoder->conv_state, dc.in_audio_format, data, length, out,
		                   &length, &error);
		if (data == nullptr) {
			const unique_gerror owned(error);
			// There is no other way to bail out of this song.
			g_warning("%s", error->message);
			return DECODE_COMMAND_STOP;
		}
		source = pcm_source{data, nullptr, nullptr, nullptr};
	}

	size_t offset = 0;
	while (offset < length) {
		music_chunk *chunk = decoder_get_chunk(decoder, is);
		if (chunk == nullptr) {
			const decoder_command pending = dc.command;
			assert(pending != DECODE_COMMAND_NONE);
			return pending;
		}

		size_t nbytes;
		void *dest = music_chunk_write(chunk, out, data_time, bit_rate, &nbytes);
		if (dest == nullptr) {
			flush_chunk(*decoder);
			continue;
		}

		assert(nbytes > 0);
		nbytes = std::min(nbytes, length - offset);
		const size_t written = source.write(dest, offset, nbytes);
		if (written < nbytes) {
			// A read cut short by a command: nothing more may be played.
			const decoder_command now = dc.command;
			if (now == DECODE_COMMAND_STOP || now == DECODE_COMMAND_SEEK)
				return now;
			if (written == 0)
				break;
		}

		if (replay_gain_mode != REPLAY_GAIN_OFF)
			replay_gain_apply(replay_gain_info, dest, written, out);
		else if (normalizationEnabled)
			normalizeData(dest, written, out);

		if (music_chunk_expand(chunk, out, written)) {
			flush_chunk(*decoder);
		}

		offset += written;
		if (source.read != nullptr)
			*written_r = offset;
		if (written < nbytes)
			break;
	}

	return DECODE_COMMAND_NONE;
}

} // namespace

void decoder_initialized(decoder *decoder, const audio_format &format, bool seekable,
                         float total_time)
{
	assert(dc.state == DECODE_STATE_START);
	assert(decoder != nullptr);
	assert(decoder->stream_tag == nullptr);
	assert(decoder->decoder_tag == nullptr);
	assert(!decoder->seeking);
	assert(audio_format_defined(format));
	assert(audio_format_valid(format));

	const audio_format out = decoder_output_format(format);

	{
		const std::lock_guard lock(dc.mutex);
		dc.in_audio_format = format;
		dc.out_audio_format = out;
		dc.total_time = total_time;
		dc.seekable = seekable;
		dc.state = DECODE_STATE_DECODE;

		// A START at a position: the plug-in seeks before it passes on any PCM.
		// The player waits for this SEEK to be answered; one it sent meanwhile
		// (a STOP) wins.
		if (decoder->start_where > 0 && dc.command == DECODE_COMMAND_NONE) {
			dc.seek_error = !seekable;
			if (seekable) {
				dc.seek_where =
				        decoder_seek_target(decoder->start_where, total_time);
				dc.command = DECODE_COMMAND_SEEK;
			}
		}
	}

	signal_player();

	g_debug("audio_format=%u:%u:%u, seekable=%s", format.sample_rate, format.bits,
	        format.channels, seekable ? "true" : "false");

	if (out != format)
		g_debug("converting to %u:%u:%u", out.sample_rate, out.bits, out.channels);
}

char *decoder_get_uri(decoder *)
{
	assert(dc.pipe != nullptr);
	assert(dc.current_song != nullptr);

	return song_get_uri(dc.current_song);
}

decoder_command decoder_get_command(decoder *)
{
	assert(dc.pipe != nullptr);

	return dc.command;
}

void decoder_command_finished(decoder *decoder)
{
	assert(decoder != nullptr);

	dc_lock lock(dc.mutex);
	command_finished_locked(*decoder, lock);
}

double decoder_seek_where(decoder *decoder)
{
	assert(decoder != nullptr);
	assert(dc.command == DECODE_COMMAND_SEEK);
	assert(dc.pipe != nullptr);

	decoder->seeking = true;
	return dc.seek_where;
}

void decoder_seek_error(decoder *decoder)
{
	assert(decoder != nullptr);
	assert(dc.command == DECODE_COMMAND_SEEK);
	assert(dc.pipe != nullptr);

	dc_lock lock(dc.mutex);
	dc.seek_error = true;
	command_finished_locked(*decoder, lock);
}

size_t decoder_read(decoder *decoder, input_stream *is, void *buffer, size_t length)
{
	assert(decoder == nullptr || dc.state == DECODE_STATE_START ||
	       dc.state == DECODE_STATE_DECODE);
	assert(is != nullptr);
	assert(buffer != nullptr);

	if (length == 0)
		return 0;

	for (;;) {
		if (decoder != nullptr && read_interrupted(*decoder))
			return 0;

		is->error = 0;
		const size_t nbytes = input_stream_read(is, buffer, length);
		if (nbytes > 0)
			return nbytes;

		// A failed read would fail again at once: retrying forever would hang the
		// caller (a database scan has no command to break the loop).
		if (input_stream_eof(is) || is->error != 0)
			return 0;

		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

decoder_command decoder_data(decoder *decoder, input_stream *is, const void *data, size_t length,
                             float data_time, uint16_t bit_rate, replay_gain_info *replay_gain_info)
{
	return submit_pcm(decoder, is, pcm_source{data, nullptr, nullptr, nullptr}, length,
	                  data_time, bit_rate, replay_gain_info);
}

decoder_command decoder_data_fill(decoder *decoder, input_stream *is, size_t length,
                                  decoder_fill_fn fill, void *ctx, float data_time,
                                  uint16_t bit_rate, replay_gain_info *replay_gain_info)
{
	assert(fill != nullptr);

	return submit_pcm(decoder, is, pcm_source{nullptr, fill, nullptr, ctx}, length, data_time,
	                  bit_rate, replay_gain_info);
}

decoder_command decoder_data_read(decoder *decoder, input_stream *is, size_t length,
                                  decoder_read_fn read, void *ctx, size_t *read_r,
                                  float data_time, uint16_t bit_rate,
                                  replay_gain_info *replay_gain_info)
{
	assert(read != nullptr);
	assert(read_r != nullptr);

	return submit_pcm(decoder, is, pcm_source{nullptr, nullptr, read, ctx}, length, data_time,
	                  bit_rate, replay_gain_info, read_r);
}

decoder_command decoder_tag(decoder *decoder, input_stream *is, const struct tag *t)
{
	assert(decoder != nullptr);
	assert(dc.state == DECODE_STATE_DECODE);
	assert(dc.pipe != nullptr);
	assert(t != nullptr);

	decoder->decoder_tag.reset(tag_dup(t));

	update_stream_tag(*decoder, is);

	if (decoder->stream_tag != nullptr)
		return send_stream_tag(*decoder, is);

	return do_send_tag(*decoder, is, *t);
}

music_chunk *decoder_get_chunk(decoder *decoder, input_stream *is)
{
	assert(decoder != nullptr);

	if (decoder->chunk != nullptr)
		return decoder->chunk;

	for (;;) {
		decoder->chunk = music_buffer_allocate(dc.buffer);
		if (decoder->chunk != nullptr)
			return decoder->chunk;

		dc_lock lock(dc.mutex);
		if (dc.command == DECODE_COMMAND_STOP || dc.command == DECODE_COMMAND_SEEK)
			return nullptr;

		if (is != nullptr) {
			// Network streams keep receiving while the player catches up.
			lock.unlock();
			const int buffered = input_stream_buffer(is);
			if (buffered > 0)
				continue;
			lock.lock();

			// A command sent meanwhile signalled cond while nobody waited.
			if (dc.command == DECODE_COMMAND_STOP || dc.command == DECODE_COMMAND_SEEK)
				return nullptr;
		}

		// Whoever returns the next chunk wakes us (the player, or the outputs'
		// bookkeeping while the player has nothing left to play). Looked at once
		// more after asking, so that a chunk freed since the first attempt is not
		// slept through.
		music_buffer_wake_on_return(dc.buffer, wake_decoder, nullptr);
		decoder->chunk = music_buffer_allocate(dc.buffer);
		if (decoder->chunk != nullptr) {
			music_buffer_wake_on_return(dc.buffer, nullptr, nullptr);
			return decoder->chunk;
		}

		dc.cond.wait(lock);
		// Cancelled before anything else: this thread returns chunks itself
		// (under the mutex that wake_decoder takes) once it goes on.
		music_buffer_wake_on_return(dc.buffer, nullptr, nullptr);

		lock.unlock();
		signal_player();
		lock.lock();
		const decoder_command command = dc.command;
		lock.unlock();

		if (command != DECODE_COMMAND_NONE)
			return nullptr;
	}
}

bool decoder_flush_chunk(decoder *decoder)
{
	assert(decoder != nullptr);
	assert(decoder->chunk != nullptr);

	music_chunk *chunk = decoder->chunk;
	decoder->chunk = nullptr;
	if (!music_chunk_is_empty(chunk))
		return music_pipe_push(dc.pipe, chunk);

	music_buffer_return(dc.buffer, chunk);
	return false;
}

} // namespace qlx
