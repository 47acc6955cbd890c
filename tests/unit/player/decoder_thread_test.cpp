// decoder_thread_test.cpp — the decoder thread's command hand-shakes and its choice of
// plug-ins, driven through dc as the player drives it.
#include "decoder_test_env.h"

#include <gtest/gtest.h>

#include <thread>

namespace qlx::test {

using decoder_thread = decoder_test;

TEST_F(decoder_thread, start_decodes_the_whole_song_into_full_chunks)
{
	// The thread, its pool and its pipe have to exist before dc_start, which waits for the
	// thread's answer.
	start_decoder();
	wave.total_frames = 44100 / 2;
	song *s = remote_song("test://host/stream.wave");

	dc_start(player_notify, s);
	drain();

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.command, DECODE_COMMAND_NONE);
	EXPECT_EQ(wave.runs, 1u);
	EXPECT_EQ(wave.uri, "test://host/stream.wave");
	EXPECT_EQ(dc.current_song, s);
	EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
	EXPECT_EQ(dc.out_audio_format, dc.in_audio_format);
	EXPECT_FLOAT_EQ(dc.total_time, 0.5f);
	EXPECT_TRUE(dc.seekable);

	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 44100 / 2, 2)));

	// 1024 frames per call fill one chunk each; the last one holds the rest.
	ASSERT_EQ(received.size(), (22050u + 1023) / 1024);
	// 22050 frames make 21 full chunks of 1024 and a last one of 546 frames, 2184 bytes, so the
	// size check for full chunks leaves out the last.
	for (size_t i = 0; i < received.size(); ++i) {
		const received_chunk &r = received[i];
		if (i + 1 < received.size()) {
			EXPECT_EQ(r.data.size(), 4096u) << i;
		}
		EXPECT_FLOAT_EQ(r.time, float(i * 1024) / 44100) << i;
		// 44100 * 16 * 2 = 1411200 bits a second, cut to 1411 kbit.
		EXPECT_EQ(r.bit_rate, 1411) << i;
		EXPECT_EQ(r.format, dc.out_audio_format) << i;
		EXPECT_EQ(r.tag, nullptr) << i;
	}
	EXPECT_EQ(received.back().data.size(), (22050u % 1024) * 4);
}

TEST_F(decoder_thread, start_is_acknowledged_once_the_stream_is_open_before_it_is_ready)
{
	start_decoder();
	// The script is filled in before dc_start, because the decoder thread reads it without a lock.
	remote.ready = false;
	remote.buffer_result = -1;
	remote.buffer_gate = &stream_gate;

	// The gate opens only further down, so this call could not return if the START were
	// acknowledged only when the stream is ready.
	dc_start(player_notify, remote_song("test://host/slow.wave"));

	// The thread is held inside the first input_stream_buffer call.
	EXPECT_EQ(state(), DECODE_STATE_START);
	{
		const std::lock_guard lock(dc.mutex);
		EXPECT_TRUE(decoder_is_starting());
		EXPECT_FALSE(decoder_is_idle());
	}

	// Once released, the first buffer call returns -1 for the stream that is not ready, and the
	// song fails before a plug-in has run.
	stream_gate.open();
	drain();

	const std::lock_guard lock(dc.mutex);
	EXPECT_TRUE(decoder_has_failed());
	EXPECT_TRUE(decoder_is_idle());
	EXPECT_EQ(decoder_current_song(), nullptr);
	EXPECT_EQ(wave.runs, 0u);
}

TEST_F(decoder_thread, stop_while_the_stream_buffers_ends_the_song_without_error)
{
	start_decoder();
	remote.ready = false;
	// Zero is no error, and nothing ever sets the stream ready, so the decoder would go on
	// buffering until the STOP arrives.
	remote.buffer_result = 0;

	dc_start(player_notify, remote_song("test://host/never-ready.wave"));
	dc_stop(player_notify);

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.command, DECODE_COMMAND_NONE);
	EXPECT_EQ(wave.runs, 0u);
	// One open shows that the STOP met a song already started, not a START still pending.
	EXPECT_EQ(remote.opens, 1);
}

TEST_F(decoder_thread, stop_cancels_a_start_the_thread_has_not_taken)
{
	// No thread yet: the START stays pending until the STOP replaces it.
	buffer = music_buffer_new(4);
	pipe = music_pipe_new();
	dc.buffer = buffer;
	dc.pipe = pipe;
	// dc_start would wait for an answer that no thread can give yet, so the command is only
	// posted.
	dc_start_async(remote_song("test://host/cancelled.wave"));
	ASSERT_EQ(dc.command, DECODE_COMMAND_START);

	// dc_stop blocks until the decoder thread answers, so it needs a thread of its own while this
	// one starts the decoder.
	std::thread stopper([this] { dc_stop(player_notify); });
	while (dc.command != DECODE_COMMAND_STOP)
		std::this_thread::yield();

	// Started only after the STOP is seen in dc.command; a thread started earlier could take the
	// START and open the stream.
	decoder_thread_start(player_notify);
	stopper.join();

	EXPECT_EQ(dc.command, DECODE_COMMAND_NONE);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(remote.opens, 0);
	EXPECT_EQ(dc.current_song, nullptr);
	EXPECT_EQ(wave.runs, 0u);
}

TEST_F(decoder_thread, stop_ends_a_running_song_and_the_thread_takes_the_next_start)
{
	start_decoder();
	wave.pause_at_frame = 2048;
	dc_start(player_notify, remote_song("test://host/first.wave"));
	wave.pause_gate.wait_reached();
	EXPECT_EQ(state(), DECODE_STATE_DECODE);

	std::thread stopper([this] { dc_stop(player_notify); });
	// The gate stays shut until the STOP is pending; opened sooner, the plug-in might decode the
	// song to its end and never see the command.
	while (dc.command != DECODE_COMMAND_STOP)
		std::this_thread::yield();
	wave.pause_gate.open();
	stopper.join();

	EXPECT_TRUE(wave.got_stop);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	// Chunks pushed before the STOP stay in the pipe. They are taken out and dropped so that
	// received_pcm below covers the second song only.
	take_chunks();
	received.clear();

	wave.reset();
	wave.total_frames = 4096;
	song *second = remote_song("test://host/second.wave");
	dc_start(player_notify, second);
	drain();
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.current_song, second);
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 4096, 2)));
}

TEST_F(decoder_thread, stop_interrupts_a_plugin_waiting_for_a_stalled_stream)
{
	start_decoder();
	remote.mime = "audio/x-raw-test";
	// 8000 bytes are more than one chunk of 4096, so wait_for_pipe(1) can return. After them the
	// stream reads 0 bytes without reporting its end, and only the STOP can finish the song.
	remote.content = std::string(8000, '\0');
	remote.stall = true;

	dc_start(player_notify, remote_song("test://host/stalled"));
	wait_for_pipe(1);
	dc_stop(player_notify);

	EXPECT_TRUE(raw.got_stop);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
}

TEST_F(decoder_thread, songs_that_cannot_be_opened_fail)
{
	start_decoder();
	const struct {
		const char *uri;
		bool local;
	} cases[] = {
	        {"test://fail/x.wave", false},
	        {"missing.wave", true}, // a local file that does not exist
	};

	for (const auto &c : cases) {
		// The missing file gets its song built by hand, because local_song would create the file.
		// Adding it to songs leaves the freeing to TearDown.
		song *s = c.local ? songs.emplace_back(
		                            song_file_new((tmp_dir + "/" + c.uri).c_str(), nullptr))
		                  : remote_song(c.uri);
		dc_start(player_notify, s);

		// No drain is needed: the stream is opened before the START is acknowledged, so the
		// failure is known when dc_start returns. The lock ends with each round, before the next
		// command is sent.
		const std::lock_guard lock(dc.mutex);
		EXPECT_TRUE(decoder_has_failed()) << c.uri;
		EXPECT_EQ(decoder_current_song(), nullptr) << c.uri;
	}
	EXPECT_EQ(wave.runs, 0u);
	EXPECT_EQ(music_pipe_size(pipe), 0u);
}

TEST_F(decoder_thread, remote_streams_try_the_mime_type_then_the_suffix)
{
	start_decoder();
	const struct {
		const char *uri;
		const char *mime;
		decoder_state state;
		// How often each plug-in is expected to run. In the last case the refusing one runs twice,
		// once for the MIME type and once for the suffix.
		unsigned refuse_runs, wave_runs, raw_runs;
	} cases[] = {
	        // The MIME type's plug-in wins over the suffix's.
	        {"test://host/a.raw", "audio/x-wave", DECODE_STATE_STOP, 0, 1, 0},
	        // The MIME type's plug-in refuses; the suffix's takes over.
	        {"test://host/a.wave", "audio/x-refused", DECODE_STATE_STOP, 1, 1, 0},
	        // No MIME type at all.
	        {"test://host/a.wave", "", DECODE_STATE_STOP, 0, 1, 0},
	        // Neither matches anything: no further fallback.
	        {"test://host/a.unknown", "audio/x-nothing", DECODE_STATE_ERROR, 0, 0, 0},
	        // Only refusing plug-ins.
	        {"test://host/a.refuse", "audio/x-refused", DECODE_STATE_ERROR, 2, 0, 0},
	};

	for (const auto &c : cases) {
		reset_decoder_scripts();
		wave.total_frames = 1024;
		// Set in every case, also to the empty string, so that no type is left over from the case
		// before.
		remote.mime = c.mime;

		dc_start(player_notify, remote_song(c.uri));
		drain();

		EXPECT_EQ(state(), c.state) << c.uri << " " << c.mime;
		EXPECT_EQ(refuse_runs, c.refuse_runs) << c.uri << " " << c.mime;
		EXPECT_EQ(wave.runs, c.wave_runs) << c.uri << " " << c.mime;
		EXPECT_EQ(raw.runs, c.raw_runs) << c.uri << " " << c.mime;
	}
}

TEST_F(decoder_thread, a_failing_file_decoder_is_followed_by_a_stream_decoder_on_a_reopened_stream)
{
	start_decoder();
	// The file holds the bare samples, 3000 frames of 4 bytes, so the raw plug-in must hand on
	// exactly the bytes written here.
	const std::vector<int16_t> samples = wave_samples(0, 3000, 2);
	const std::vector<uint8_t> pcm = as_bytes(samples);
	song *s = local_song("track.raw", std::string(pcm.begin(), pcm.end()));

	dc_start(player_notify, s);
	drain();

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(failing_file_runs, 1u);
	EXPECT_EQ(failing_file_path, tmp_dir + "/track.raw");
	EXPECT_EQ(raw.runs, 1u);
	EXPECT_EQ(raw.start_offset, 0);
	// Opened for the song, closed for the file decoder, reopened for the stream.
	EXPECT_EQ(file_opens, 2);
	EXPECT_EQ(received_pcm(), pcm);
}

TEST_F(decoder_thread, a_local_file_no_plugin_accepts_fails_and_releases_its_stream)
{
	start_decoder();
	dc_start(player_notify, local_song("x.refuse", "data"));
	drain();

	EXPECT_EQ(state(), DECODE_STATE_ERROR);
	EXPECT_EQ(refuse_runs, 1u);
	// Opened once, as no file decoder came in between to force a reopening. That the stream is
	// also closed is checked in TearDown, which compares opens with closes.
	EXPECT_EQ(file_opens, 1);
	EXPECT_EQ(music_pipe_size(pipe), 0u);
}

TEST_F(decoder_thread, seek_while_idle_or_on_a_song_that_cannot_seek_is_refused_without_a_command)
{
	start_decoder();
	EXPECT_FALSE(dc_seek(player_notify, 1.0));

	wave.seekable = false;
	wave.pause_at_frame = 1024;
	dc_start(player_notify, remote_song("test://host/live.wave"));
	wave.pause_gate.wait_reached();

	// The plug-in is held at its gate and cannot answer a command, so a seek that sent one would
	// hang here.
	EXPECT_FALSE(dc_seek(player_notify, 0.25));
	EXPECT_EQ(dc.command, DECODE_COMMAND_NONE);

	wave.pause_gate.open();
	drain();
	EXPECT_EQ(wave.seeks, 0u);
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 44100, 2)));
}

TEST_F(decoder_thread, a_failed_seek_is_reported_and_decoding_goes_on_without_a_gap)
{
	start_decoder();
	wave.fail_seek = true;
	// Two calls make 3000 frames: two full chunks and 952 frames in a third.
	wave.frames_per_call = 1500; // the seek finds a chunk half filled
	wave.pause_at_frame = 3000;
	dc_start(player_notify, remote_song("test://host/a.wave"));
	wave.pause_gate.wait_reached();

	// Starts out true, so that the false expected below can only come from dc_seek.
	bool sought = true;
	std::thread seeker([&] { sought = dc_seek(player_notify, 0.5); });
	while (dc.command != DECODE_COMMAND_SEEK)
		std::this_thread::yield();
	wave.pause_gate.open();
	seeker.join();

	EXPECT_FALSE(sought);
	EXPECT_EQ(wave.seeks, 1u);
	drain();
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	// The 952 frames waiting in the unfinished chunk must survive the failed seek; dropping them
	// would leave a hole here.
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 44100, 2)));
}

// A start at a position seeks before any PCM reaches the pipe; a song that cannot seek
// starts at its beginning and says so, as does a target beyond the end (clamped to just
// before it).
TEST_F(decoder_thread, start_at_a_position_passes_on_nothing_before_it)
{
	start_decoder();
	const struct {
		bool seekable;
		double where;
		unsigned first_frame;
		bool seek_error;
	} cases[] = {
	        {true, 0.5, 22050, false},
	        {true, 5.0, 44100 - 4410, false}, // 0.1 s before the end
	        {false, 0.5, 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.where) + (c.seekable ? "" : ", cannot seek"));
		wave.seekable = c.seekable;
		dc_start(player_notify, remote_song("test://host/a.wave"), c.where);
		drain();

		EXPECT_EQ(state(), DECODE_STATE_STOP);
		// Clamping does not count as an error: 5.0 on the one-second song becomes 0.9 s, frame
		// 39690, and seek_error stays false. Only the song that cannot seek sets it.
		EXPECT_EQ(dc.seek_error, c.seek_error);
		EXPECT_EQ(wave.seeks, c.seekable ? 1u : 0u);
		EXPECT_EQ(received_pcm(),
		          as_bytes(wave_samples(c.first_frame, 44100 - c.first_frame, 2)));
		// The scripts are not reset between these cases, so without this the second case would
		// count two seeks.
		wave.seeks = 0;
		received.clear();
	}
}

TEST_F(decoder_thread, quit_ends_the_thread_while_a_song_is_decoded)
{
	// With two chunks in the pool and none taken out, the song of 44 chunks cannot finish, so the
	// quit is sure to find it running.
	start_decoder(2);
	dc_start(player_notify, remote_song("test://host/a.wave"));
	wait_for_pipe(2);

	dc_quit();
	EXPECT_FALSE(dc.thread.joinable());
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_TRUE(wave.got_stop);

	// The chunks are taken out before the pipe and the buffer are freed, in the order finish_song
	// uses.
	take_chunks();
	music_pipe_free(pipe);
	music_buffer_free(buffer);
}

} // namespace qlx::test
