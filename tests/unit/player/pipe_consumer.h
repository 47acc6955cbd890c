// pipe_consumer.h — the player's side of the decoder thread in tests: the pool, the pipe,
// and a consumer that takes every chunk out as the player does, keeping a copy.
#pragma once
#include "core/notify.h"
#include "db/tag.h"
#include "pcm/audio_format.h"
#include "player/decoder_control.h"
#include "player/decoder_internal.h"
#include "player/decoder_thread.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace qlx::test {

struct received_chunk {
	std::vector<uint8_t> data;
	audio_format format{};
	float time = 0;
	uint16_t bit_rate = 0;
	unique_tag tag;
};

// For a fixture that inits `player_notify` and `dc` itself and calls stop_decoder()
// before it deinits them.
struct pipe_consumer {
	// The pool, the pipe and the decoder thread.
	void start_decoder(unsigned chunks = 64)
	{
		buffer = music_buffer_new(chunks);
		pipe = music_pipe_new();
		dc.buffer = buffer;
		dc.pipe = pipe;
		decoder_thread_start(player_notify);
	}

	// Ends the decoder thread, if started, and frees what start_decoder made.
	void stop_decoder()
	{
		if (!dc.thread.joinable())
			return;
		dc_stop(player_notify);
		dc_quit();
		take_chunks();
		music_pipe_free(pipe);
		music_buffer_free(buffer);
	}

	// Moves everything in the pipe into `received`, returning each chunk to the pool
	// and waking the decoder as the player does.
	void take_chunks()
	{
		while (music_chunk *chunk = music_pipe_shift(pipe)) {
			received_chunk r;
			r.data.assign(chunk->data, chunk->data + chunk->length);
			r.format = chunk->audio_format;
			r.time = chunk->time;
			r.bit_rate = chunk->bit_rate;
			r.tag.reset(chunk->tag != nullptr ? tag_dup(chunk->tag) : nullptr);
			received.push_back(std::move(r));
			music_buffer_return(buffer, chunk);

			const std::lock_guard lock(dc.mutex);
			dc.cond.notify_one();
		}
	}

	// Plays the song out: takes chunks until the decoder is idle and the pipe empty.
	void drain()
	{
		for (;;) {
			take_chunks();
			// Asked before looking at the decoder: a push after that wakes us.
			if (music_pipe_wake_at(pipe, 1))
				continue;

			bool idle;
			{
				const std::lock_guard lock(dc.mutex);
				idle = decoder_is_idle();
			}
			if (idle) {
				dc_command_wait(player_notify);
				take_chunks();
				return;
			}

			notify_wait(player_notify);
		}
	}

	decoder_state state()
	{
		const std::lock_guard lock(dc.mutex);
		return dc.state;
	}

	// The PCM of all received chunks, in order.
	std::vector<uint8_t> received_pcm() const
	{
		std::vector<uint8_t> pcm;
		for (const received_chunk &r : received)
			pcm.insert(pcm.end(), r.data.begin(), r.data.end());
		return pcm;
	}

	notify player_notify;
	music_buffer *buffer = nullptr;
	music_pipe *pipe = nullptr;
	std::vector<received_chunk> received;
};

} // namespace qlx::test
