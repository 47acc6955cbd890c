// decoder_api_test.cpp — what decoder plug-ins see of the decoder API: chunk filling,
// tags, conversion to the forced output format, replay gain, seeking and the pool
// running out.
#include "decoder_test_env.h"

#include <gtest/gtest.h>

#include <thread>

namespace qlx::test {

using decoder_api = decoder_test;

namespace {

// Runs `fn` on a helper thread as soon as the plug-in holds at its pause gate and the
// command `fn` sends is pending, then lets the plug-in go on.
template <typename F> void while_paused(decoder_command command, F fn)
{
	wave.pause_gate.wait_reached();
	std::thread sender(fn);
	while (dc.command != command)
		std::this_thread::yield();
	wave.pause_gate.open();
	sender.join();
}

} // namespace

TEST_F(decoder_api, after_a_seek_the_pipe_holds_nothing_from_before_it)
{
	start_decoder();
	// Two calls of 6000 bytes: two full chunks pushed, a third one half filled.
	wave.frames_per_call = 1500;
	wave.pause_at_frame = 3000;
	dc_start(player_notify, remote_song("test://host/a.wave"));

	bool sought = false;
	while_paused(DECODE_COMMAND_SEEK, [&] { sought = dc_seek(player_notify, 0.5); });
	ASSERT_TRUE(sought);
	EXPECT_EQ(wave.seeks, 1u);

	drain();
	ASSERT_FALSE(received.empty());
	EXPECT_FLOAT_EQ(received.front().time, 0.5f);
	for (const received_chunk &r : received)
		EXPECT_GE(r.time, 0.5f);
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(22050, 44100 - 22050, 2)));
	EXPECT_EQ(state(), DECODE_STATE_STOP);
}

TEST_F(decoder_api, a_tag_in_the_middle_of_a_chunk_closes_it_and_starts_the_next)
{
	start_decoder();
	wave.total_frames = 4096;
	wave.tag_at_frame = 100;
	dc_start(player_notify, remote_song("test://host/a.wave"));
	drain();

	ASSERT_GE(received.size(), 2u);
	EXPECT_EQ(received[0].data.size(), 400u); // 100 frames, pushed early
	EXPECT_EQ(received[0].tag, nullptr);
	ASSERT_NE(received[1].tag, nullptr);
	EXPECT_EQ(tag_value(received[1].tag.get(), TAG_ITEM_TITLE), "mid");
	// The tag travels with the PCM that follows it.
	EXPECT_EQ(received[1].data.size(), 4096u);
	EXPECT_FLOAT_EQ(received[1].time, 100.0f / 44100);
	for (size_t i = 2; i < received.size(); ++i)
		EXPECT_EQ(received[i].tag, nullptr) << i;
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 4096, 2)));
}

TEST_F(decoder_api, stream_and_song_tags_are_merged_under_the_plugin_tag)
{
	start_decoder();
	const struct {
		const char *name;
		bool local;
		tag_type stream_type; // of the tag the stream (or the song) brings
		const char *stream_value;
	} cases[] = {
	        // An ICY-like stream title, sent before the first PCM.
	        {"remote stream tag", false, TAG_ITEM_NAME, "Radio"},
	        // No stream tag: a local file's own tag, once.
	        {"local song tag", true, TAG_ITEM_ARTIST, "Artist"},
	};

	for (const auto &c : cases) {
		reset_decoder_scripts();
		received.clear();
		wave.total_frames = 8192;
		wave.tag_at_frame = 5000;

		song *s;
		if (c.local) {
			s = local_song("tagged.wave");
			s->tag = make_tag({{c.stream_type, c.stream_value},
			                   {TAG_ITEM_TITLE, "song"}})
			                 .release();
		} else {
			remote.tags.push_back(make_tag(
			        {{c.stream_type, c.stream_value}, {TAG_ITEM_TITLE, "song"}}));
			s = remote_song("test://host/tagged.wave");
		}

		dc_start(player_notify, s);
		drain();

		std::vector<const received_chunk *> tagged;
		for (const received_chunk &r : received)
			if (r.tag != nullptr)
				tagged.push_back(&r);

		ASSERT_EQ(tagged.size(), 2u) << c.name;
		EXPECT_EQ(tagged[0], &received.front()) << c.name;
		EXPECT_EQ(tag_value(tagged[0]->tag.get(), c.stream_type), c.stream_value) << c.name;
		EXPECT_EQ(tag_value(tagged[0]->tag.get(), TAG_ITEM_TITLE), "song") << c.name;
		EXPECT_FLOAT_EQ(tagged[1]->time, 5000.0f / 44100) << c.name;
		EXPECT_EQ(tag_value(tagged[1]->tag.get(), c.stream_type), c.stream_value) << c.name;
		EXPECT_EQ(tag_value(tagged[1]->tag.get(), TAG_ITEM_TITLE), "mid") << c.name;
		EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 8192, 2))) << c.name;

		// The song keeps its own tag.
		if (c.local) {
			EXPECT_EQ(tag_value(s->tag, TAG_ITEM_TITLE), "song");
		}
	}
}

namespace {

void force_mono_16(const audio_format &in, audio_format &out)
{
	out = audio_format{in.sample_rate, 16, 1, false};
}

} // namespace

TEST_F(decoder_api, pcm_is_converted_to_the_forced_output_format)
{
	start_decoder();
	decoder_set_output_format_source(force_mono_16);
	wave.total_frames = 10000;
	dc_start(player_notify, remote_song("test://host/a.wave"));
	drain();

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
	EXPECT_EQ(dc.out_audio_format, (audio_format{44100, 16, 1, false}));

	std::vector<int16_t> mono;
	for (unsigned f = 0; f < 10000; ++f)
		mono.push_back(int16_t((wave_sample(f, 0) + wave_sample(f, 1)) / 2));
	EXPECT_EQ(received_pcm(), as_bytes(mono));
	for (const received_chunk &r : received)
		EXPECT_EQ(r.format, dc.out_audio_format);
	// Mono frames are 2 bytes: 2048 of them fill a chunk.
	EXPECT_EQ(received.front().data.size(), 4096u);
}

// Filling or reading in place is only a way of submitting: chunk for chunk, the same
// PCM, time stamps, bit rates, tags and formats come out as from decoder_data, also
// where a read ends short.
TEST_F(decoder_api, filled_and_read_blocks_make_the_same_chunks_as_copied_ones)
{
	start_decoder();
	const int saved_mode = replay_gain_mode;
	const float saved_preamp = replay_gain_preamp;
	replay_gain_preamp = 1.0f;
	replay_gain_info *gain = replay_gain_info_new();
	gain->tuples[REPLAY_GAIN_TRACK] = {-6.0206f, 0.5f};

	const struct {
		const char *name;
		unsigned frames_per_call;
		unsigned tag_at_frame;
		bool mono; // converted to the forced output format
		bool replay_gain;
	} cases[] = {
	        {"a chunk per call", 1024, UINT_MAX, false, false},
	        {"calls across chunks", 777, UINT_MAX, false, false},
	        {"calls larger than chunks", 3000, UINT_MAX, false, false},
	        {"a tag inside a chunk", 1000, 1500, false, false},
	        {"converted", 777, UINT_MAX, true, false},
	        {"replay gain", 777, UINT_MAX, false, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		enum { copy, fill, read };
		std::vector<received_chunk> runs[3];
		for (const int way : {copy, fill, read}) {
			reset_decoder_scripts();
			received.clear();
			wave.total_frames = 10000;
			wave.frames_per_call = c.frames_per_call;
			wave.tag_at_frame = c.tag_at_frame;
			wave.fill = way == fill;
			wave.read = way == read;
			wave.replay_gain = gain;
			replay_gain_mode = c.replay_gain ? REPLAY_GAIN_TRACK : REPLAY_GAIN_OFF;
			decoder_set_output_format_source(c.mono ? force_mono_16 : nullptr);

			dc_start(player_notify, remote_song("test://host/a.wave"));
			drain();
			EXPECT_EQ(state(), DECODE_STATE_STOP);
			EXPECT_FALSE(wave.bad_fill);
			runs[way] = std::move(received);
		}

		ASSERT_GT(runs[copy].size(), 2u);
		for (const int way : {fill, read}) {
			SCOPED_TRACE(way == fill ? "filled" : "read");
			ASSERT_EQ(runs[way].size(), runs[copy].size());
			for (size_t i = 0; i < runs[copy].size(); ++i) {
				SCOPED_TRACE(i);
				const received_chunk &copied = runs[copy][i], &filled = runs[way][i];
				EXPECT_EQ(filled.data, copied.data);
				EXPECT_EQ(filled.format, copied.format);
				EXPECT_EQ(filled.time, copied.time);
				EXPECT_EQ(filled.bit_rate, copied.bit_rate);
				ASSERT_EQ(filled.tag == nullptr, copied.tag == nullptr);
				if (copied.tag != nullptr) {
					EXPECT_EQ(tag_value(filled.tag.get(), TAG_ITEM_TITLE),
					          tag_value(copied.tag.get(), TAG_ITEM_TITLE));
				}
			}
		}
	}

	decoder_set_output_format_source(nullptr);
	replay_gain_info_free(gain);
	replay_gain_mode = saved_mode;
	replay_gain_preamp = saved_preamp;
}

TEST_F(decoder_api, a_conversion_that_fails_ends_the_song)
{
	start_decoder();
	decoder_set_output_format_source(force_mono_16);
	wave.format.channels = 3; // 3 to 1 channels is not implemented
	dc_start(player_notify, remote_song("test://host/a.wave"));
	drain();

	EXPECT_TRUE(wave.got_data_stop);
	EXPECT_TRUE(wave.got_stop);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_TRUE(received.empty());
}

TEST_F(decoder_api, stop_while_the_pool_is_exhausted_returns_without_free_chunks)
{
	start_decoder(3);
	dc_start(player_notify, remote_song("test://host/a.wave"));
	wait_for_pipe(3);

	// Nothing is taken out of the pipe: the decoder is stuck waiting for a chunk.
	dc_stop(player_notify);

	EXPECT_TRUE(wave.got_data_stop);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(music_pipe_size(pipe), 3u);
	take_chunks();
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 3 * 1024, 2)));
}

TEST_F(decoder_api, a_pool_of_one_chunk_carries_a_whole_song)
{
	start_decoder(1);
	wave.total_frames = 5 * 44100;
	wave.frames_per_call = 777; // chunks filled across calls
	dc_start(player_notify, remote_song("test://host/a.wave"));
	drain();

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 5 * 44100, 2)));
}

TEST_F(decoder_api, a_chunk_freed_while_the_decoder_buffers_its_stream_is_not_slept_through)
{
	start_decoder(2);
	wave.total_frames = 10 * 1024;
	// The pool runs out, the decoder lets the stream buffer, and just then the
	// player frees every chunk and signals cond, while nobody waits on it yet.
	remote.on_buffer = [this] { take_chunks(); };
	dc_start(player_notify, remote_song("test://host/a.wave"));

	for (;;) {
		{
			const std::lock_guard lock(dc.mutex);
			if (decoder_is_idle())
				break;
		}
		notify_wait(player_notify);
	}
	dc_command_wait(player_notify);
	take_chunks();

	EXPECT_GT(remote.buffer_calls, 0u);
	EXPECT_EQ(received_pcm(), as_bytes(wave_samples(0, 10 * 1024, 2)));
}

TEST_F(decoder_api, a_stop_sent_while_the_decoder_buffers_its_stream_is_not_slept_through)
{
	start_decoder(2);
	remote.on_buffer = [this] { stream_gate.pass(); };
	dc_start(player_notify, remote_song("test://host/a.wave"));
	wait_for_pipe(2);
	stream_gate.wait_reached();

	// Forget the wake-ups of the pushed chunks: only the decoder's answer to the
	// STOP may wake the player now.
	{
		const std::lock_guard lock(player_notify.mutex);
		player_notify.pending = false;
	}

	std::thread stopper([this] { dc_stop(player_notify); });
	while (dc.command != DECODE_COMMAND_STOP)
		std::this_thread::yield();
	stream_gate.open();
	stopper.join();

	EXPECT_TRUE(wave.got_data_stop);
	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(music_pipe_size(pipe), 2u);
}

TEST_F(decoder_api, replay_gain_scales_and_normalization_applies_only_without_it)
{
	start_decoder();
	const float saved_preamp = replay_gain_preamp;
	replay_gain_preamp = 1.0f;
	CompressCfg(false, false, 25000, 32, 8, 400);

	enum class expect { unchanged, halved, changed };
	const struct {
		const char *name;
		int mode;
		bool normalize;
		expect result;
	} cases[] = {
	        {"off", REPLAY_GAIN_OFF, false, expect::unchanged},
	        // Track gain -6.02 dB, peak 0.5: volume 512 halves even positive samples exactly.
	        {"track", REPLAY_GAIN_TRACK, false, expect::halved},
	        {"track beats normalization", REPLAY_GAIN_TRACK, true, expect::halved},
	        {"normalization", REPLAY_GAIN_OFF, true, expect::changed},
	};

	for (const auto &c : cases) {
		reset_decoder_scripts();
		received.clear();
		replay_gain_info *info = replay_gain_info_new();
		info->tuples[REPLAY_GAIN_TRACK] = {-6.0206f, 0.5f};
		wave.replay_gain = info;
		wave.total_frames = 4096;
		wave.max_sample = 1000; // quiet enough for the compressor to act on
		replay_gain_mode = c.mode;
		normalizationEnabled = c.normalize;

		dc_start(player_notify, remote_song("test://host/a.wave"));
		drain();
		replay_gain_info_free(info);

		const std::vector<int16_t> input = wave_samples(0, 4096, 2, 1000);
		const std::vector<uint8_t> pcm = received_pcm();
		ASSERT_EQ(pcm.size(), input.size() * 2) << c.name;
		std::vector<int16_t> output(input.size());
		memcpy(output.data(), pcm.data(), pcm.size());

		switch (c.result) {
		case expect::unchanged:
			EXPECT_EQ(output, input) << c.name;
			break;
		case expect::halved: {
			std::vector<int16_t> halved;
			for (int16_t sample : input)
				halved.push_back(int16_t(sample / 2));
			EXPECT_EQ(output, halved) << c.name;
			break;
		}
		case expect::changed:
			EXPECT_NE(output, input) << c.name;
			break;
		}
	}

	CompressFree();
	replay_gain_preamp = saved_preamp;
}

} // namespace qlx::test

namespace qlx::test {

// A stream whose every read fails without reaching the end, like a disk error.
TEST(decoder_read, a_failing_read_gives_up_instead_of_retrying_forever)
{
	static const input_plugin failing = {
	        .name = "failing",
	        .close = [](input_stream *) {},
	        .read = [](input_stream *is, void *, size_t) -> size_t {
		        is->error = EIO;
		        return 0;
	        },
	        .eof = [](input_stream *) { return false; },
	};
	input_stream is;
	is.plugin = &failing;
	is.ready = true;
	char buffer[16];
	EXPECT_EQ(decoder_read(nullptr, &is, buffer, sizeof(buffer)), 0u);
}

} // namespace qlx::test
