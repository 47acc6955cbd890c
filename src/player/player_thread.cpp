// player_thread.cpp — the player thread: one playback run per PLAY, moving chunks from
// the decoder's pipes to the outputs.
#define G_LOG_DOMAIN "player_thread"
#include "player/player_thread.h"

#include "core/event_pipe.h"
#include "core/free_with.h"
#include "core/idle.h"
#include "core/main.h"
#include "core/notify.h"
#include "db/database.h"
#include "db/song.h"
#include "db/tag.h"
#include "output/output_all.h"
#include "player/crossfade.h"
#include "player/decoder_control.h"
#include "player/decoder_thread.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"
#include "player/player_control.h"

#include <glib.h>

#include <cassert>
#include <chrono>
#include <cstring>
#include <thread>

namespace qlx {

namespace {

using dc_lock = std::unique_lock<std::mutex>;

enum cross_fade_decision : uint8_t {
	CROSSFADE_UNDECIDED,
	CROSSFADE_ON,
	CROSSFADE_OFF,
};

// The state of one playback run.
struct player {
	music_pipe *pipe = nullptr;    // of the song being played
	bool buffering = true;         // until buffered_before_play chunks are decoded
	bool decoder_starting = false; // started on `song`, not yet seen ready
	bool paused = false;
	// pc.next_song is queued, and the decoder has not been started on it.
	bool queued = false;
	struct song *song = nullptr;
	// For the transition to the next song.
	cross_fade_decision xfade = CROSSFADE_UNDECIDED;
	bool cross_fading = false;
	unsigned cross_fade_chunks = 0;
	audio_format play_audio_format{}; // the outputs are open in it
};

// Created when the thread starts, made anew by CLOSE_AUDIO.
music_buffer *player_buffer = nullptr;

// Whether the outputs hold an open set (the last audio_output_all_open succeeded and
// nothing closed them since): their check, wait and play need one.
bool outputs_open = false;

void player_command_finished()
{
	assert(pc.command != PLAYER_COMMAND_NONE);

	pc.command = PLAYER_COMMAND_NONE;
	notify_signal(main_notify);
}

bool decoder_idle()
{
	const std::lock_guard lock(dc.mutex);
	return decoder_is_idle();
}

bool open_outputs(const audio_format &format)
{
	outputs_open = audio_output_all_open(format, player_buffer);
	return outputs_open;
}

void close_outputs()
{
	audio_output_all_close();
	outputs_open = false;
}

void set_audio_error(const song *song)
{
	pc.errored_song = song;
	pc.error = PLAYER_ERROR_AUDIO;
}

void set_file_error(const song *song)
{
	pc.errored_song = song;
	pc.error = PLAYER_ERROR_FILE;
}

// Afterwards the decoder is idle and has no pipe.
void player_stop_decoder(player &p)
{
	dc_stop(pc.notify);

	music_pipe *pipe = dc.pipe;
	if (pipe != nullptr) {
		music_pipe_clear(pipe, player_buffer);
		if (pipe != p.pipe)
			music_pipe_free(pipe);

		const std::lock_guard lock(dc.mutex);
		dc.pipe = nullptr;
	}

	// A cross-fade decided for the song the decoder worked on does not hold for the
	// next one (its length and format may differ).
	p.xfade = CROSSFADE_UNDECIDED;
	p.cross_fading = false;
}

// After a START of `song` (PLAY's or the queued pc.next_song, or a seek's): takes it as
// the song being played, unless the decoder failed to open it. Either way the player
// holds no queued song afterwards. `queued`: the song is the one QUEUE passed.
bool player_wait_for_decoder(player &p, song *song, bool queued)
{
	dc_command_wait(pc.notify);

	bool failed;
	const struct song *decoded;
	{
		const std::lock_guard lock(dc.mutex);
		failed = decoder_has_failed();
		decoded = dc.next_song;
	}

	if (failed) {
		set_file_error(decoded);
		pc.next_song = nullptr;
		p.queued = false;
		return false;
	}

	assert(song != nullptr);

	{
		// The update thread replaces a database song's tag under the database lock.
		const auto lock = db_lock();
		pc.total_time = song->tag != nullptr ? float(song->tag->time) : 0.0f;
	}
	pc.elapsed_time = 0;
	{
		const std::lock_guard lock(pc.status_mutex);
		audio_format_clear(pc.audio_format);
	}
	pc.bit_rate = 0;

	p.song = song;
	p.decoder_starting = true;
	pc.next_song = nullptr;
	p.queued = false;

	// The playlist controller learns here that the queued song has begun: from the
	// flag, set before the event, and not from next_song, which the player also clears
	// when it drops the queued song.
	if (queued)
		pc.queued_begun = true;
	event_pipe_emit(PIPE_EVENT_PLAYLIST);
	return true;
}

// False when the decoder failed on the song. Otherwise true, and decoder_starting is
// cleared once the decoder has announced its format and the outputs have played
// out the previous song.
bool player_check_decoder_startup(player &p)
{
	assert(p.decoder_starting);

	dc_lock lock(dc.mutex);
	if (decoder_has_failed()) {
		const song *song = dc.next_song;
		lock.unlock();
		set_file_error(song);
		return false;
	}

	if (decoder_is_starting()) {
		lock.unlock();
		notify_wait(pc.notify);
		return true;
	}

	const float total_time = dc.total_time;
	const audio_format in_format = dc.in_audio_format;
	const audio_format out_format = dc.out_audio_format;
	const song *song = dc.next_song;
	lock.unlock();

	// The outputs may have to reopen in another format: let them finish first.
	if (outputs_open && audio_format_defined(p.play_audio_format) && !audio_output_all_wait(1))
		return true;

	pc.total_time = total_time;
	{
		const std::lock_guard status_lock(pc.status_mutex);
		pc.audio_format = in_format;
	}
	p.play_audio_format = out_format;
	p.decoder_starting = false;

	if (!p.paused && !open_outputs(out_format)) {
		const unique_gchar uri(song_get_uri(song));
		g_warning("problems opening audio device while playing \"%s\"", uri.get());

		// The user may resume once an output works again.
		set_audio_error(song);
		pc.state = PLAYER_STATE_PAUSE;
		p.paused = true;
	}

	return true;
}

// The run's last chunk is played: the devices play out what they hold, which the
// close that follows the end of the queue would otherwise cut off. False when a command
// came first (the run goes on to handle it).
bool player_drain_outputs()
{
	audio_output_all_drain();
	while (!audio_output_all_drained()) {
		if (pc.command != PLAYER_COMMAND_NONE)
			return false;
		notify_wait(pc.notify);
	}
	return true;
}

enum silence_result : uint8_t {
	SILENCE_SENT,
	// The pool is exhausted: with a small buffer every chunk may be with the decoder
	// or queued, and the next push or return comes soon. No reason to stop.
	SILENCE_NO_CHUNK,
	SILENCE_FAILED, // the outputs refused it
};

silence_result player_send_silence(const player &p)
{
	assert(audio_format_defined(p.play_audio_format));
	assert(outputs_open);

	music_chunk *chunk = music_buffer_allocate(player_buffer);
	if (chunk == nullptr) {
		g_debug("Failed to allocate silence buffer");
		return SILENCE_NO_CHUNK;
	}

	const size_t frame_size = audio_format_frame_size(p.play_audio_format);
	const size_t length = CHUNK_SIZE / frame_size * frame_size;

	chunk->audio_format = p.play_audio_format;
	chunk->time = pc.elapsed_time;
	chunk->bit_rate = 0;
	chunk->length = uint16_t(length);
	memset(chunk->data, 0, length);

	if (!audio_output_all_play(chunk)) {
		music_buffer_return(player_buffer, chunk);
		return SILENCE_FAILED;
	}

	return SILENCE_SENT;
}

// The stream's new title becomes the song's tag (a local file keeps the tag read from
// the file).
void apply_chunk_tag(song *song, const struct tag *chunk_tag)
{
	if (song_is_file(song))
		return;

	struct tag *fresh = tag_dup(chunk_tag);
	struct tag *old;
	{
		// Clients print the queue's songs under the database lock: the tag they
		// are printing is not freed under them.
		const auto lock = db_lock();
		old = song->tag;
		song->tag = fresh;
	}
	if (old != nullptr)
		tag_free(old);

	event_pipe_emit(PIPE_EVENT_TAG);
	idle_add(IDLE_PLAYER);
}

// False when the outputs refused the chunk (it has gone back to the pool). Without
// `wake`, the caller wakes the outputs (audio_output_all_wake).
bool play_chunk(player &p, music_chunk *chunk, bool wake)
{
	assert(music_chunk_check_format(chunk, p.play_audio_format));

	if (chunk->tag != nullptr)
		apply_chunk_tag(p.song, chunk->tag);

	if (chunk->length == 0) {
		music_buffer_return(player_buffer, chunk);
		return true;
	}

	pc.elapsed_time = chunk->time;
	pc.bit_rate = chunk->bit_rate;

	// Once played the chunk belongs to the outputs, which may return it at once.
	const double seconds =
	        double(chunk->length) / (double(p.play_audio_format.sample_rate) *
	                                 audio_format_frame_size(p.play_audio_format));

	if (!audio_output_all_play(chunk, wake)) {
		const song *current;
		{
			const std::lock_guard lock(dc.mutex);
			current = dc.current_song;
		}
		set_audio_error(current);
		music_buffer_return(player_buffer, chunk);
		return false;
	}

	const std::lock_guard lock(pc.status_mutex);
	pc.total_play_time += seconds;
	return true;
}

// Called only while the run's pipe holds a chunk. Without `wake`, the caller wakes the
// outputs (audio_output_all_wake).
void play_next_chunk(player &p, bool wake = true)
{
	music_chunk *chunk = nullptr;

	music_pipe *next_pipe = dc.pipe;
	const unsigned position = music_pipe_size(p.pipe);
	if (p.xfade == CROSSFADE_ON && next_pipe != nullptr && next_pipe != p.pipe &&
	    position <= p.cross_fade_chunks) {
		music_chunk *other = music_pipe_shift(next_pipe);

		// The old song may have had fewer chunks left than the fade was planned for.
		if (!p.cross_fading) {
			p.cross_fade_chunks = position;
			p.cross_fading = true;
		}

		if (other != nullptr) {
			chunk = music_pipe_shift(p.pipe);
			assert(chunk != nullptr);

			audio_format format;
			{
				const std::lock_guard lock(dc.mutex);
				format = dc.out_audio_format;
			}
			cross_fade_apply(chunk, other, format, position, p.cross_fade_chunks);
			music_buffer_return(player_buffer, other);
		} else {
			if (music_pipe_wake_at(next_pipe, 1))
				return; // pushed meanwhile: mix it in the next iteration

			dc_lock lock(dc.mutex);
			if (!decoder_is_idle()) {
				// Rather wait for the next song than play this one unmixed.
				dc.cond.notify_one();
				lock.unlock();
				notify_wait(pc.notify);
				return;
			}

			// The next song ended without data.
			p.xfade = CROSSFADE_OFF;
		}
	}

	if (chunk == nullptr) {
		chunk = music_pipe_shift(p.pipe);
		assert(chunk != nullptr);
	}

	if (!play_chunk(p, chunk, wake)) {
		p.paused = true;
		pc.state = PLAYER_STATE_PAUSE;
		return;
	}

	// Waking the decoder only below this mark lets it decode larger stretches at a
	// time instead of being woken for every chunk.
	const unsigned mark = (pc.buffered_before_play + 3 * music_buffer_size(player_buffer)) / 4;
	bool wake_decoder;
	{
		const std::lock_guard lock(dc.mutex);
		wake_decoder = !decoder_is_idle() && dc.pipe != nullptr &&
		               music_pipe_size(dc.pipe) <= mark;
	}
	// Once the mutex is free, which the woken decoder takes first.
	if (wake_decoder)
		dc.cond.notify_one();
}

// Whether the run's loop has something to do between two chunks besides playing: a
// command, the queued song to start (the decoder state is read as a hint; the loop
// decides under the mutex), or a cross-fade to decide and mix, once the decoder is on
// another pipe.
bool player_loop_has_work(const player &p)
{
	return pc.command != PLAYER_COMMAND_NONE || p.paused || dc.pipe != p.pipe ||
	       (p.queued && decoder_is_idle());
}

// Plays the chunks the decoder has pushed, as far as the outputs take them (64 queued),
// waking the outputs once for them all: an output that keeps up would otherwise sleep
// and be woken for every chunk. One chunk, as the run's loop would, when the loop has
// other work.
void play_chunks(player &p)
{
	if (player_loop_has_work(p)) {
		play_next_chunk(p);
		return;
	}

	unsigned queued = audio_output_all_check();
	do {
		play_next_chunk(p, false);
	} while (++queued < 64 && music_pipe_size(p.pipe) > 0 && !player_loop_has_work(p));

	audio_output_all_wake();
}

// After a START at a position: until the plug-in has started and the decoder has sought
// on its own (dc.seek_error tells how). False when the decoder failed on the song.
bool player_wait_started_at(player &p)
{
	while (p.decoder_starting)
		if (!player_check_decoder_startup(p))
			return false;

	dc_command_wait(pc.notify);
	return true;
}

// Whether the decoder works on the run's song in the run's pipe, and is not done with it.
bool decoder_on_song(const player &p, const song *song)
{
	const std::lock_guard lock(dc.mutex);
	return p.song == song && dc.pipe == p.pipe && decoder_current_song() == song;
}

// Restarts the decoder on `song` at `where`, in the run's pipe, dropping everything
// queued before. False when the decoder failed on the song (the error is set).
bool player_restart_decoder_at(player &p, song *song, double where)
{
	// What the outputs still hold is dropped now, as after any seek; waiting for them
	// to play it out would never end while paused.
	player_stop_decoder(p);
	music_pipe_clear(p.pipe, player_buffer);
	if (outputs_open)
		audio_output_all_cancel();

	dc.pipe = p.pipe;
	dc_start_async(song, where);
	return player_wait_for_decoder(p, song, false) && player_wait_started_at(p);
}

// SEEK with pc.seek_song and pc.seek_where. The queued song is dropped.
void player_seek_decoder(player &p)
{
	song *song = pc.seek_song.exchange(nullptr);
	assert(song != nullptr);

	const bool on_song = decoder_on_song(p, song);
	if (!on_song && dc.pipe != nullptr && dc.pipe != p.pipe)
		player_stop_decoder(p); // it works on the queued song
	pc.next_song = nullptr;
	p.queued = false;

	bool sought = false;
	double where = 0;
	bool restart = !on_song;
	if (on_song) {
		while (p.decoder_starting) {
			if (!player_check_decoder_startup(p)) {
				player_command_finished();
				return;
			}
		}

		where = decoder_seek_target(pc.seek_where, pc.total_time);
		sought = dc_seek(pc.notify, where);
		if (!sought) {
			// Refused because the decoder had finished the song (it may have
			// been decoded whole into the buffer): it is started again at the
			// target. A song that cannot seek goes on where it is.
			const std::lock_guard lock(dc.mutex);
			restart = decoder_is_idle() && dc.state == DECODE_STATE_STOP && dc.seekable;
		}
	}

	if (restart) {
		if (!player_restart_decoder_at(p, song, pc.seek_where)) {
			player_command_finished();
			return;
		}

		const std::lock_guard lock(dc.mutex);
		sought = !dc.seek_error;
		where = dc.seek_where;
	}

	if (!sought) {
		player_command_finished();
		return;
	}

	pc.elapsed_time = float(where);
	player_command_finished();

	p.buffering = true;
	p.xfade = CROSSFADE_UNDECIDED;
	audio_output_all_cancel();
}

void player_process_command(player &p)
{
	switch (pc.command.load()) {
	case PLAYER_COMMAND_NONE:
	case PLAYER_COMMAND_PLAY:
	case PLAYER_COMMAND_STOP:
	case PLAYER_COMMAND_EXIT:
	case PLAYER_COMMAND_CLOSE_AUDIO:
		break;

	case PLAYER_COMMAND_QUEUE:
		assert(pc.next_song != nullptr);
		assert(!p.queued);
		assert(dc.pipe == nullptr || dc.pipe == p.pipe);

		p.queued = true;
		player_command_finished();
		break;

	case PLAYER_COMMAND_PAUSE:
		p.paused = !p.paused;
		if (p.paused) {
			audio_output_all_pause();
			pc.state = PLAYER_STATE_PAUSE;
		} else if (!audio_format_defined(p.play_audio_format)) {
			// The decoder has not started yet; the outputs open when it has.
			pc.state = PLAYER_STATE_PLAY;
		} else if (open_outputs(p.play_audio_format)) {
			pc.state = PLAYER_STATE_PLAY;
		} else {
			const song *song;
			{
				const std::lock_guard lock(dc.mutex);
				song = dc.next_song;
			}
			set_audio_error(song);
			p.paused = true;
		}
		player_command_finished();
		break;

	case PLAYER_COMMAND_SEEK:
		player_seek_decoder(p);
		break;

	case PLAYER_COMMAND_CANCEL:
		if (pc.next_song == nullptr) {
			// Too late: the queued song is already playing. Stop, and let the main
			// loop finish the STOP once the run has ended.
			pc.command = PLAYER_COMMAND_STOP;
			return;
		}

		if (dc.pipe != nullptr && dc.pipe != p.pipe)
			player_stop_decoder(p);

		pc.next_song = nullptr;
		p.queued = false;
		player_command_finished();
		break;
	}
}

// One playback run, from PLAY (or QUEUE, `queued`) until the last song ends or a command
// stops it. The song begins `where` seconds into it.
void do_play(double where, bool queued)
{
	player p;
	p.pipe = music_pipe_new();

	dc.buffer = player_buffer;
	dc.pipe = p.pipe;
	song *song = pc.next_song;
	dc_start(pc.notify, song, where);

	if (!player_wait_for_decoder(p, song, queued)) {
		player_stop_decoder(p);
		player_command_finished();
		music_pipe_free(p.pipe);
		event_pipe_emit(PIPE_EVENT_PLAYLIST);
		return;
	}

	pc.state = PLAYER_STATE_PLAY;
	pc.elapsed_time = 0;
	// Answered once the song stands at its start position, as a seek is. A failure
	// shows again in the loop, which ends the run.
	if (where > 0 && player_wait_started_at(p)) {
		const std::lock_guard lock(dc.mutex);
		if (!dc.seek_error)
			pc.elapsed_time = float(dc.seek_where);
	}
	player_command_finished();

	for (;;) {
		player_process_command(p);

		const player_command command = pc.command;
		if (command == PLAYER_COMMAND_STOP || command == PLAYER_COMMAND_EXIT ||
		    command == PLAYER_COMMAND_CLOSE_AUDIO) {
			// The main loop finishes the command once the run has ended.
			audio_output_all_cancel();
			break;
		}

		if (p.buffering) {
			// Asked first: a chunk pushed after the decoder was seen busy wakes us.
			if (pc.buffered_before_play > 0 &&
			    !music_pipe_wake_at(p.pipe, pc.buffered_before_play) &&
			    !decoder_idle()) {
				// Keep the outputs fed while waiting.
				if (!p.paused && outputs_open &&
				    audio_format_defined(p.play_audio_format) &&
				    audio_output_all_check() < 4 &&
				    player_send_silence(p) == SILENCE_FAILED)
					break;

				notify_wait(pc.notify);
				continue;
			}

			p.buffering = false;
		}

		if (p.decoder_starting) {
			if (!player_check_decoder_startup(p))
				break;
			continue;
		}

		bool start_queued;
		{
			const std::lock_guard lock(dc.mutex);
			start_queued = p.queued && decoder_is_idle();
		}
		if (start_queued) {
			// The next song is decoded into its own pipe while this one plays.
			assert(pc.next_song != nullptr);
			assert(dc.pipe == nullptr || dc.pipe == p.pipe);

			p.queued = false;
			dc.pipe = music_pipe_new();
			dc_start_async(pc.next_song);
		}

		if (dc.pipe != nullptr && dc.pipe != p.pipe && p.xfade == CROSSFADE_UNDECIDED) {
			dc_lock lock(dc.mutex);
			if (!decoder_is_starting()) {
				const float total_time = dc.total_time;
				const audio_format format = dc.out_audio_format;
				lock.unlock();

				const unsigned size = music_buffer_size(player_buffer);
				const unsigned max_chunks = size > pc.buffered_before_play
				                                    ? size - pc.buffered_before_play
				                                    : 0;
				p.cross_fade_chunks =
				        cross_fade_calc(pc.cross_fade_seconds, total_time, format,
				                        p.play_audio_format, max_chunks);
				if (p.cross_fade_chunks > 0) {
					p.xfade = CROSSFADE_ON;
					p.cross_fading = false;
				} else {
					p.xfade = CROSSFADE_OFF;
				}
			}
		}

		if (p.paused) {
			notify_wait(pc.notify);
			continue;
		}

		// Not paused, and the decoder has started: the outputs are open.
		assert(outputs_open);

		if (music_pipe_size(p.pipe) > 0) {
			if (audio_output_all_wait(64))
				play_chunks(p);
			continue;
		}

		if (audio_output_all_check() > 0) {
			// The outputs still play what they have.
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			continue;
		}

		if (dc.pipe != nullptr && dc.pipe != p.pipe) {
			// This song is played out and the next one is being decoded.
			p.xfade = CROSSFADE_UNDECIDED;

			const unique_gchar uri(song_get_uri(p.song));
			g_message("played \"%s\"", uri.get());

			music_pipe_free(p.pipe);
			p.pipe = dc.pipe;

			if (!player_wait_for_decoder(p, pc.next_song, true))
				break;
			continue;
		}

		if (decoder_idle()) {
			// Looked at again: the decoder may have pushed meanwhile.
			if (music_pipe_size(p.pipe) == 0 && player_drain_outputs())
				break;
			continue;
		}

		// The decoder is too slow and nothing is left to play.
		const silence_result silence = player_send_silence(p);
		if (silence == SILENCE_FAILED)
			break;
		// Woken by the decoder's next push (or a state change).
		if (silence == SILENCE_NO_CHUNK && !music_pipe_wake_at(p.pipe, 1))
			notify_wait(pc.notify);
	}

	if (p.queued) {
		assert(pc.next_song != nullptr);
		pc.next_song = nullptr;
	}

	player_stop_decoder(p);
	music_pipe_clear(p.pipe, player_buffer);
	music_pipe_free(p.pipe);

	pc.state = PLAYER_STATE_STOP;
	event_pipe_emit(PIPE_EVENT_PLAYLIST);
}

} // namespace

void player_task()
{
	decoder_thread_start(pc.notify);
	player_buffer = music_buffer_new(pc.buffer_chunks);

	for (;;) {
		switch (pc.command.load()) {
		case PLAYER_COMMAND_NONE:
			notify_wait(pc.notify);
			break;

		case PLAYER_COMMAND_PLAY:
			assert(pc.next_song != nullptr);
			do_play(pc.seek_where, false);
			break;

		case PLAYER_COMMAND_QUEUE:
			assert(pc.next_song != nullptr);
			do_play(0, true);
			break;

		case PLAYER_COMMAND_STOP:
			if (outputs_open)
				audio_output_all_cancel();
			[[fallthrough]];

		case PLAYER_COMMAND_PAUSE:
		case PLAYER_COMMAND_SEEK:
		case PLAYER_COMMAND_CANCEL:
			// Nothing is playing. A SEEK's song stays, which tells pc_seek so.
			pc.next_song = nullptr;
			player_command_finished();
			break;

		case PLAYER_COMMAND_CLOSE_AUDIO:
			close_outputs();
			player_command_finished();

			music_buffer_free(player_buffer);
			player_buffer = music_buffer_new(pc.buffer_chunks);
			break;

		case PLAYER_COMMAND_EXIT:
			dc_quit();
			close_outputs();
			music_buffer_free(player_buffer);
			player_buffer = nullptr;
			player_command_finished();
			return;
		}
	}
}

} // namespace qlx
