// The player thread with the real decoder thread on the test decoder plug-ins, playing
// into fake outputs that record every byte; the test thread plays the main thread.
#include "player/player_control.h"
#include "player/player_thread.h"

#include "unit/output/output_test_env.h"
#include "unit/player/decoder_test_env.h"

#include "core/event_pipe.h"
#include "core/idle.h"
#include "core/main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qlx::test {
namespace {

std::atomic<unsigned> playlist_events{0};
std::atomic<unsigned> tag_events{0};

void count_playlist_event()
{
	++playlist_events;
}

void count_tag_event()
{
	++tag_events;
}

void ignore_event() {}

// Like "wave", but it does not know the song's duration. Passes wave.pause_gate once
// the first block is submitted.
void unknown_length_decode(decoder *dec, input_stream *is)
{
	const audio_format format = wave.format;
	const float rate = float(format.sample_rate);
	decoder_initialized(dec, format, true, 0);

	bool paused = false;
	unsigned frame = 0;
	while (frame < wave.total_frames) {
		const unsigned n = std::min(wave.frames_per_call, wave.total_frames - frame);
		const std::vector<int16_t> samples = wave_samples(frame, n, format.channels);
		decoder_command command =
		        decoder_data(dec, is, samples.data(), samples.size() * sizeof(samples[0]),
		                     float(frame) / rate, 0, nullptr);
		if (command == DECODE_COMMAND_NONE)
			frame += n;

		if (!paused) {
			paused = true;
			wave.pause_gate.pass();
			if (command == DECODE_COMMAND_NONE)
				command = decoder_get_command(dec);
		}

		if (command == DECODE_COMMAND_STOP)
			return;

		if (command == DECODE_COMMAND_SEEK) {
			++wave.seeks;
			frame = unsigned(decoder_seek_where(dec) * rate);
			decoder_command_finished(dec);
		}
	}
}

const char *const unknown_length_suffixes[] = {"nolength", nullptr};

constexpr decoder_plugin unknown_length_plugin = {
        .name = "nolength",
        .stream_decode = unknown_length_decode,
        .suffixes = unknown_length_suffixes,
};

const decoder_plugin *const unknown_length_plugins[] = {&unknown_length_plugin, nullptr};

constexpr unsigned POOL = 256;
// Above the length of the short test songs: playback starts once the decoder has
// finished, so that an instant output never outruns it (which would bring silence).
constexpr unsigned BEFORE_PLAY = 200;

std::vector<uint8_t> wave_bytes(unsigned first, unsigned frames)
{
	return as_bytes(wave_samples(first, frames, 2));
}

// Raw 16-bit stereo PCM whose bytes count up from seed, `frames` long.
std::string raw_pcm(unsigned seed, unsigned frames)
{
	std::string s(size_t(frames) * 4, '\0');
	for (size_t i = 0; i < s.size(); ++i)
		s[i] = char(seed + i * 7);
	return s;
}

std::vector<uint8_t> bytes_of(const std::string &s)
{
	return {s.begin(), s.end()};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

bool all_zero(const uint8_t *p, size_t n)
{
	return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The played bytes without the chunks of silence that the player sent while the
// decoder was behind (the test songs have no all-zero chunk of their own).
std::vector<uint8_t> without_silence(const std::vector<uint8_t> &out, unsigned *silent_r = nullptr)
{
	std::vector<uint8_t> music;
	unsigned silent = 0;
	for (size_t i = 0; i < out.size(); i += CHUNK_SIZE) {
		const size_t n = std::min(CHUNK_SIZE, out.size() - i);
		if (n == CHUNK_SIZE && all_zero(out.data() + i, n))
			++silent;
		else
			music.insert(music.end(), out.begin() + i, out.begin() + i + n);
	}
	if (silent_r != nullptr)
		*silent_r = silent;
	return music;
}

bool decoder_idle_now()
{
	const std::lock_guard lock(dc.mutex);
	return decoder_is_idle();
}

// Opens the gate once the decoder has been sent `command`: the decoder thread is held
// in the gate, and the player waits for it to take the command.
class gate_opener {
public:
	gate_opener(gate &g, decoder_command command)
	    : thread_([&g, command] {
		      eventually([command] { return dc.command == command; });
		      g.open();
	      })
	{
	}
	~gate_opener() { thread_.join(); }

	gate_opener(const gate_opener &) = delete;
	gate_opener &operator=(const gate_opener &) = delete;

private:
	std::thread thread_;
};

class player_test : public decoder_test {
protected:
	void SetUp() override
	{
		decoder_test::SetUp();
		event_pipe_init();
		idle_init();
		event_pipe_register(PIPE_EVENT_IDLE, ignore_event);
		event_pipe_register(PIPE_EVENT_PLAYLIST, count_playlist_event);
		event_pipe_register(PIPE_EVENT_TAG, count_tag_event);
		playlist_events = 0;
		tag_events = 0;
		notify_init(main_notify);
		{
			const std::lock_guard lock(fake_registry_mutex);
			fake_registry.clear();
		}
	}

	void TearDown() override
	{
		// Nothing may stay blocked where a failed test left it.
		wave.pause_gate.open();
		fake_release_all();
		if (started) {
			if (pc.thread.joinable())
				playerKill();
			audio_output_all_finish();
			audio_output_plugins_set_for_test(nullptr);
			audio_output_plugin_set_drain(&fake_output_plugin, nullptr);
			pc_deinit();
		}
		notify_deinit(main_notify);
		idle_deinit();
		event_pipe_deinit();
		decoder_test::TearDown();
	}

	// One fake output "out" (block lines in `extra`), then the player thread.
	void start(const std::string &extra = "", unsigned before_play = BEFORE_PLAY)
	{
		load_config(output_block("fake", "out", extra));
		static const audio_output_plugin *const plugins[] = {&fake_output_plugin, nullptr};
		audio_output_plugins_set_for_test(plugins);
		audio_output_plugin_set_drain(&fake_output_plugin, fake_drain);

		pc_init(POOL, before_play);
		audio_output_all_init(pc.notify);
		player_create();
		started = true;
	}

	// Runs the main loop's events until pred holds (with a generous bound).
	template <typename Pred> bool wait_for(Pred pred)
	{
		return eventually([&] {
			while (g_main_context_iteration(nullptr, false)) {
			}
			return pred();
		});
	}

	bool wait_stopped()
	{
		return wait_for([] { return getPlayerState() == PLAYER_STATE_STOP; });
	}

	song *wave_song(const char *name) { return local_song(name); }

	// The output holds every chunk until released (fake_release_all); it must not be
	// sent a command meanwhile, which it could not take while it waits.
	static void gate_output()
	{
		fake_output &fo = fake("out");
		const std::lock_guard lock(fo.mutex);
		fo.gated = true;
	}

	static void clear_played()
	{
		fake_output &fo = fake("out");
		const std::lock_guard lock(fo.mutex);
		fo.played.clear();
	}

	static std::vector<uint8_t> played()
	{
		const auto v = fake("out").get(&fake_output::played);
		return {v.begin(), v.end()};
	}

	bool started = false;
};

TEST_F(player_test, plays_a_song_to_its_end)
{
	start();
	song *s = wave_song("a.wave");

	playerPlay(s);
	ASSERT_TRUE(wait_stopped());

	EXPECT_EQ(played(), wave_bytes(0, 44100));
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
	EXPECT_EQ(getPlayerErrorStr(), nullptr);
	EXPECT_EQ(getPlayerTotalTime(), 1);
	EXPECT_EQ(getPlayerBitRate(), 1411);
	EXPECT_EQ(getPlayerAudioFormat(), (audio_format{44100, 16, 2, false}));
	// The last chunk starts 4096 bytes (1024 frames) before the end, at most.
	EXPECT_GT(pc.elapsed_time.load(), 1.0f - 1024.0f / 44100 - 1e-4f);
	EXPECT_NEAR(getPlayerTotalPlayTime(), 1.0, 1e-9);
	EXPECT_TRUE(wait_for([] { return playlist_events > 0; }));
	EXPECT_EQ(pc.next_song.load(), nullptr);

	// Total play time adds up over runs.
	playerPlay(s);
	ASSERT_TRUE(wait_stopped());
	EXPECT_NEAR(getPlayerTotalPlayTime(), 2.0, 1e-9);
	EXPECT_EQ(played().size(), 2 * wave_bytes(0, 44100).size());
}

// At the end of the run the device plays out what it holds before the player stops
// (closing it would cut that off); a command does not wait for a device that never
// empties.
TEST_F(player_test, the_run_ends_once_the_device_has_played_out)
{
	start();
	song *s = wave_song("a.wave");
	fake_output &out = fake("out");
	{
		const std::lock_guard lock(out.mutex);
		out.held_drains = 20;
	}

	playerPlay(s);
	ASSERT_TRUE(wait_stopped());
	EXPECT_EQ(out.get(&fake_output::held_drains), 0u);
	EXPECT_EQ(out.get(&fake_output::drains), 21u);
	EXPECT_EQ(played(), wave_bytes(0, 44100));

	{
		const std::lock_guard lock(out.mutex);
		out.endless_drain = true;
	}
	playerPlay(s);
	ASSERT_TRUE(out.wait_for([](const fake_output &f) { return f.drains > 25; }));
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PLAY);
	playerWait();
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_STOP);
	EXPECT_FALSE(out.get(&fake_output::is_open));
}

TEST_F(player_test, queued_song_follows_without_a_gap)
{
	start();
	const std::string pcm_a = raw_pcm(1, 30000); // not a whole number of chunks
	const std::string pcm_b = raw_pcm(99, 25000);
	song *a = local_song("a.raw", pcm_a);
	song *b = local_song("b.raw", pcm_b);

	gate_output();

	playerPlay(a);
	queueSong(b);
	// b is decoded while the output holds a: nothing to wait for at the change.
	ASSERT_TRUE(wait_for([] { return raw.runs == 2 && decoder_idle_now(); }));
	fake_release_all();
	ASSERT_TRUE(wait_stopped());

	EXPECT_EQ(played(), concat(bytes_of(pcm_a), bytes_of(pcm_b)));
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
	EXPECT_EQ(pc.next_song.load(), nullptr);
	EXPECT_EQ(raw.runs, 2u);
	EXPECT_NEAR(getPlayerTotalPlayTime(), 55000.0 / 44100, 1e-9);
}

TEST_F(player_test, cross_fade_mixes_the_end_into_the_next_song)
{
	start();
	wave.total_frames = 88200; // 2 s: 86 full chunks and one of 544 bytes
	const std::vector<uint8_t> song_pcm = wave_bytes(0, 88200);
	const size_t full_chunks = song_pcm.size() / CHUNK_SIZE;
	const size_t tail = song_pcm.size() % CHUNK_SIZE;
	ASSERT_EQ(tail, 544u);

	setPlayerCrossFade(0.5f); // 22 chunks at 43 chunks per second
	EXPECT_EQ(getPlayerCrossFade(), 0.5f);
	song *a = wave_song("a.wave");
	song *b = wave_song("b.wave");

	gate_output();
	playerPlay(a);
	queueSong(b);
	// Both songs decoded before anything is played: the fade is planned in full.
	ASSERT_TRUE(wait_for([] { return wave.runs == 2 && decoder_idle_now(); }));
	fake_release_all();
	ASSERT_TRUE(wait_stopped());

	// a's last n chunks (the last one short) are mixed with b's first n.
	const std::vector<uint8_t> out = played();
	ASSERT_LT(out.size(), 2 * song_pcm.size());
	const size_t overlap = 2 * song_pcm.size() - out.size(); // (n - 1) * 4096 + 544
	ASSERT_EQ(overlap % CHUNK_SIZE, tail);
	const size_t n = overlap / CHUNK_SIZE + 1;
	EXPECT_EQ(n, 22u);

	const size_t mix_begin = (full_chunks + 1 - n) * CHUNK_SIZE;
	const size_t mix_end = mix_begin + n * CHUNK_SIZE;
	EXPECT_TRUE(std::equal(out.begin(), out.begin() + mix_begin, song_pcm.begin()));
	EXPECT_TRUE(
	        std::equal(out.begin() + mix_end, out.end(), song_pcm.begin() + n * CHUNK_SIZE));

	// Within the fade, chunk k (its old share (n - k) / n) mixes a's chunk
	// full_chunks + 1 - n + k with b's chunk k.
	auto sample = [](const uint8_t *p, size_t i) {
		int16_t s;
		memcpy(&s, p + 2 * i, 2);
		return int(s);
	};
	for (size_t k = 0; k < n; ++k) {
		const double p = double(n - k) / double(n);
		const double w = std::pow(std::sin(p * M_PI / 2), 2);
		const size_t a_offset = mix_begin + k * CHUNK_SIZE;
		const size_t a_length = std::min(CHUNK_SIZE, song_pcm.size() - a_offset);
		for (size_t i = 0; i < a_length / 2; i += 97) {
			const double expected =
			        sample(song_pcm.data() + a_offset, i) * w +
			        sample(song_pcm.data() + k * CHUNK_SIZE, i) * (1 - w);
			// The mixer's weight is quantised to 1/1024.
			const double tolerance =
			        2 + std::abs(sample(song_pcm.data() + a_offset, i) -
			                     sample(song_pcm.data() + k * CHUNK_SIZE, i)) /
			                    2048.0;
			ASSERT_NEAR(sample(out.data() + a_offset, i), expected, tolerance)
			        << "chunk " << k << " sample " << i;
		}
	}
}

TEST_F(player_test, cross_fade_longer_than_the_next_song_changes_gaplessly)
{
	start();
	setPlayerCrossFade(1.5f); // the songs last 1 s
	song *a = wave_song("a.wave");
	song *b = wave_song("b.wave");

	gate_output();
	playerPlay(a);
	queueSong(b);
	ASSERT_TRUE(wait_for([] { return wave.runs == 2 && decoder_idle_now(); }));
	fake_release_all();
	ASSERT_TRUE(wait_stopped());

	EXPECT_EQ(played(), concat(wave_bytes(0, 44100), wave_bytes(0, 44100)));
}

TEST_F(player_test, seek_clamps_the_target_and_plays_on_from_there)
{
	struct case_ {
		float target;
		double where; // where the player seeks
	};
	// The song lasts 2 s.
	const case_ cases[] = {{1.0f, 1.0}, {100.0f, 2.0 - 0.1}, {-5.0f, 0.0}};

	start();
	song *s = wave_song("a.wave");
	EXPECT_FALSE(pc_seek(s, 1.0f)); // stopped: nothing to seek

	for (const case_ &c : cases) {
		SCOPED_TRACE(c.target);
		reset_decoder_scripts();
		wave.total_frames = 88200;
		wave.pause_at_frame = 4096; // holds the decoder until the seek comes
		clear_played();

		playerPlay(s);
		wave.pause_gate.wait_reached();
		{
			const gate_opener opener(wave.pause_gate, DECODE_COMMAND_SEEK);
			EXPECT_TRUE(pc_seek(s, c.target));
		}
		// From the target on (what follows may have played already).
		EXPECT_GE(pc.elapsed_time.load(), float(c.where));
		ASSERT_TRUE(wait_stopped());

		// Silence while the decoder buffers after the seek, then the song from the
		// target on; nothing of before the seek.
		const unsigned first = unsigned(c.where * 44100.0f);
		const std::vector<uint8_t> rest = wave_bytes(first, 88200 - first);
		const std::vector<uint8_t> out = played();
		ASSERT_GE(out.size(), rest.size());
		const size_t silence = out.size() - rest.size();
		EXPECT_EQ(silence % CHUNK_SIZE, 0u);
		EXPECT_TRUE(all_zero(out.data(), silence));
		EXPECT_TRUE(std::equal(out.begin() + silence, out.end(), rest.begin()));
		EXPECT_EQ(wave.seeks, 1u);
	}
}

TEST_F(player_test, seek_without_a_known_duration_goes_to_the_target)
{
	decoder_plugin_deinit_all();
	decoder_plugin_replace_list(unknown_length_plugins);
	decoder_plugin_init_all();
	start();
	song *s = local_song("a.nolength");
	wave.total_frames = 88200;

	playerPlay(s);
	wave.pause_gate.wait_reached();
	{
		const gate_opener opener(wave.pause_gate, DECODE_COMMAND_SEEK);
		EXPECT_TRUE(pc_seek(s, 1.5f));
	}
	ASSERT_TRUE(wait_stopped());
	EXPECT_EQ(getPlayerTotalTime(), 0);

	EXPECT_EQ(without_silence(played()), wave_bytes(66150, 88200 - 66150));
	EXPECT_EQ(wave.seeks, 1u);
}

TEST_F(player_test, seek_while_paused_drops_what_the_outputs_hold)
{
	start();
	song *s = wave_song("a.wave");
	wave.total_frames = 88200;
	gate_output();

	// The song is decoded in full and the output holds its chunks, stuck in the first.
	playerPlay(s);
	ASSERT_TRUE(fake("out").wait_for([](const fake_output &fo) { return fo.playing; }));
	ASSERT_TRUE(wait_for([] { return decoder_idle_now(); }));
	{
		// Let the first chunk through once the pause waits for it: the output then
		// pauses with the rest still queued.
		std::thread permit([] {
			eventually([] { return audio_output_get(0)->command == AO_COMMAND_PAUSE; });
			fake("out").allow(1);
		});
		playerPause();
		permit.join();
	}
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PAUSE);

	// The decoder has finished the song, so it starts again for the seek; the queued
	// chunks are dropped rather than waited for, which would never end while paused.
	EXPECT_TRUE(pc_seek(s, 1.0f));
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PAUSE);
	EXPECT_EQ(wave.runs, 2u);

	fake_release_all();
	playerPause();
	ASSERT_TRUE(wait_stopped());

	// The first chunk, then the song from 1 s (or, should the decoder have finished
	// the song again before the seek reached it, from its start).
	const std::vector<uint8_t> out = played();
	const std::vector<uint8_t> first = wave_bytes(0, 1024);
	ASSERT_GE(out.size(), first.size());
	EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
	const std::vector<uint8_t> rest = wave_bytes(44100, 44100);
	const std::vector<uint8_t> after =
	        without_silence(std::vector<uint8_t>(out.begin() + first.size(), out.end()));
	ASSERT_GE(after.size(), rest.size());
	EXPECT_TRUE(std::equal(rest.begin(), rest.end(), after.end() - rest.size()));
}

TEST_F(player_test, seek_to_another_song_switches_to_it)
{
	start();
	song *a = wave_song("a.wave");
	song *b = wave_song("b.wave");
	// 8 s, more than the buffer holds: the decoder is still at work on b when the
	// seek reaches it. (A song that is decoded in full can no longer seek.)
	wave.total_frames = 8 * 44100;
	wave.pause_at_frame = 4096; // holds the decoder in a (only the first run waits)

	playerPlay(a);
	wave.pause_gate.wait_reached();
	{
		const gate_opener opener(wave.pause_gate, DECODE_COMMAND_STOP);
		EXPECT_TRUE(pc_seek(b, 1.5f));
	}
	EXPECT_EQ(pc.next_song.load(), nullptr);
	EXPECT_TRUE(wave.got_stop); // a was stopped
	ASSERT_TRUE(wait_stopped());

	// Nothing of a (it was still buffering), then b from 1.5 s, with chunks of
	// silence wherever the player outran the decoder.
	EXPECT_EQ(without_silence(played()), wave_bytes(66150, 8 * 44100 - 66150));
	EXPECT_EQ(wave.runs, 2u);
	EXPECT_EQ(wave.seeks, 1u);
	EXPECT_EQ(getPlayerTotalTime(), 8);
}

TEST_F(player_test, pause_holds_playback_until_resumed)
{
	start("", 2);
	song *s = wave_song("a.wave");
	song *other = wave_song("other.wave");
	wave.pause_at_frame = 20000;

	playerPause(); // stopped: nothing happens
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_STOP);

	playerPlay(s);
	wave.pause_gate.wait_reached();
	// The decoder is held: the player fills the gap with silence.
	ASSERT_TRUE(wait_for([] {
		const std::vector<uint8_t> out = played();
		return out.size() > 20000 * 4 && all_zero(out.data() + out.size() - 4, 4);
	}));

	playerSetPause(true);
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PAUSE);
	EXPECT_TRUE(fake("out").wait_for([](const fake_output &fo) { return fo.pauses > 0; }));
	const size_t paused_at = played().size();

	playerSetPause(true); // already paused
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PAUSE);

	// The decoder finishes meanwhile, but nothing is played while paused.
	wave.pause_gate.open();
	ASSERT_TRUE(wait_for([] { return decoder_idle_now(); }));
	// Two round trips through the player's loop, which change nothing audible.
	queueSong(other);
	pc_cancel();
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PAUSE);
	EXPECT_EQ(played().size(), paused_at);

	playerSetPause(false);
	ASSERT_TRUE(wait_stopped());

	// Without the chunks of silence, the song itself, whole.
	unsigned silent_chunks = 0;
	EXPECT_EQ(without_silence(played(), &silent_chunks), wave_bytes(0, 44100));
	EXPECT_GT(silent_chunks, 0u);
}

TEST_F(player_test, stop_and_close_audio)
{
	start();
	song *a = wave_song("a.wave");
	song *b = wave_song("b.wave");
	wave.pause_at_frame = 20000;

	playerPlay(a);
	wave.pause_gate.wait_reached();
	{
		// Playing b stops a first.
		const gate_opener opener(wave.pause_gate, DECODE_COMMAND_STOP);
		playerPlay(b);
	}
	EXPECT_TRUE(wave.got_stop);
	ASSERT_TRUE(wait_stopped());
	EXPECT_EQ(played(), wave_bytes(0, 44100)); // b, whole; nothing of a was played
	EXPECT_TRUE(fake("out").get(&fake_output::is_open));
	const unsigned closes = fake("out").get(&fake_output::closes);

	// Stopped: the outputs close, the buffer is made anew.
	playerWait();
	EXPECT_FALSE(fake("out").get(&fake_output::is_open));
	EXPECT_EQ(fake("out").get(&fake_output::closes), closes + 1);
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_STOP);

	// Playing: the run stops as well.
	reset_decoder_scripts();
	wave.pause_at_frame = 20000;
	playerPlay(a);
	wave.pause_gate.wait_reached();
	{
		const gate_opener opener(wave.pause_gate, DECODE_COMMAND_STOP);
		playerWait();
	}
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_STOP);
	EXPECT_TRUE(wave.got_stop);
	EXPECT_FALSE(fake("out").get(&fake_output::is_open));

	// The new buffer plays.
	reset_decoder_scripts();
	clear_played();
	playerPlay(a);
	ASSERT_TRUE(wait_stopped());
	EXPECT_EQ(played(), wave_bytes(0, 44100));
}

TEST_F(player_test, cancel_drops_the_queued_song)
{
	start();
	const std::string pcm_b = raw_pcm(5, 30000);
	song *a = wave_song("a.wave");
	song *b = local_song("b.raw", pcm_b);
	wave.pause_at_frame = 4096; // a is still being decoded
	gate_output();

	// Cancelled before the decoder started on it.
	playerPlay(a);
	wave.pause_gate.wait_reached();
	queueSong(b);
	pc_cancel();
	EXPECT_EQ(pc.next_song.load(), nullptr);
	EXPECT_EQ(raw.runs, 0u);

	// Queued again once a is decoded: the decoder works on it while the output
	// holds a. The cancel drops what it decoded.
	wave.pause_gate.open();
	ASSERT_TRUE(wait_for([] { return decoder_idle_now(); }));
	queueSong(b);
	ASSERT_TRUE(wait_for([] { return raw.runs == 1 && decoder_idle_now(); }));
	pc_cancel();
	EXPECT_EQ(pc.next_song.load(), nullptr);
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PLAY);

	// a plays on to its end, and nothing of b.
	fake_release_all();
	ASSERT_TRUE(wait_stopped());
	EXPECT_EQ(played(), wave_bytes(0, 44100));
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
}

TEST_F(player_test, cancelled_cross_fade_plan_does_not_carry_over)
{
	start();
	wave.total_frames = 88200;
	setPlayerCrossFade(0.1f); // 4 chunks
	const std::string pcm_c = raw_pcm(7, 20000);
	song *a = wave_song("a.wave");
	song *b = wave_song("b.wave");
	song *c = local_song("c.raw", pcm_c);
	gate_output();

	// A fade into b is planned while the output holds a...
	playerPlay(a);
	queueSong(b);
	ASSERT_TRUE(wait_for([] { return wave.runs == 2 && decoder_idle_now(); }));
	pc_cancel();

	// ...but c comes next, whose length is unknown: no fade, a plain change.
	queueSong(c);
	ASSERT_TRUE(wait_for([] { return raw.runs == 1 && decoder_idle_now(); }));
	fake_release_all();
	ASSERT_TRUE(wait_stopped());

	EXPECT_EQ(played(), concat(wave_bytes(0, 88200), bytes_of(pcm_c)));
}

TEST_F(player_test, late_cancel_stops_playback)
{
	start();
	const std::string pcm_a = raw_pcm(5, 10000);
	song *a = local_song("a.raw", pcm_a);
	song *b = wave_song("b.wave");
	wave.pause_at_frame = 4096; // b stays playing
	gate_output();

	playerPlay(a);
	queueSong(b);
	fake_release_all();
	// The player has taken b.
	ASSERT_TRUE(wait_for([] { return pc.next_song.load() == nullptr; }));
	wave.pause_gate.wait_reached();
	{
		const gate_opener opener(wave.pause_gate, DECODE_COMMAND_STOP);
		pc_cancel();
	}
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_STOP);
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
	EXPECT_TRUE(wave.got_stop);
	EXPECT_TRUE(wait_for([] { return playlist_events > 0; }));

	// a, then silence wherever the player outran the decoder, and what the output
	// had played of b's first 4096 frames when the stop dropped the rest.
	const std::vector<uint8_t> out = played();
	const std::vector<uint8_t> a_pcm = bytes_of(pcm_a);
	ASSERT_GE(out.size(), a_pcm.size());
	EXPECT_TRUE(std::equal(a_pcm.begin(), a_pcm.end(), out.begin()));
	const std::vector<uint8_t> b_played =
	        without_silence(std::vector<uint8_t>(out.begin() + a_pcm.size(), out.end()));
	const std::vector<uint8_t> b_start = wave_bytes(0, 4096);
	ASSERT_LE(b_played.size(), b_start.size());
	EXPECT_TRUE(std::equal(b_played.begin(), b_played.end(), b_start.begin()));
}

TEST_F(player_test, failing_song_reports_a_file_error)
{
	start();
	struct case_ {
		const char *what;
		song *s;
		const char *message;
	};
	song *refused = local_song("bad.refuse", "xyz");
	const unique_gchar refused_uri(song_get_uri(refused));
	const std::string refused_message =
	        std::string("problems decoding \"") + refused_uri.get() + "\"";
	const case_ cases[] = {
	        // The stream does not open: the player never leaves STOP.
	        {"unopenable", remote_song("test://fail.wave"),
	         "problems decoding \"test://fail.wave\""},
	        // It opens, but no plug-in takes it.
	        {"refused", refused, refused_message.c_str()},
	};

	for (const case_ &c : cases) {
		SCOPED_TRACE(c.what);
		playlist_events = 0;
		playerPlay(c.s);
		ASSERT_TRUE(wait_stopped());
		EXPECT_EQ(getPlayerError(), PLAYER_ERROR_FILE);
		EXPECT_EQ(pc.errored_song.load(), c.s);
		EXPECT_STREQ(getPlayerErrorStr(), c.message);
		EXPECT_EQ(pc.next_song.load(), nullptr);
		EXPECT_TRUE(wait_for([] { return playlist_events > 0; }));
		EXPECT_TRUE(played().empty());

		clearPlayerError();
		EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
		EXPECT_EQ(getPlayerErrorStr(), nullptr);
	}

	// A failing queued song ends the run after the good one, with its error.
	song *good = wave_song("good.wave");
	gate_output();
	playerPlay(good);
	queueSong(refused);
	fake_release_all();
	ASSERT_TRUE(wait_stopped());
	EXPECT_EQ(played(), wave_bytes(0, 44100));
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_FILE);
	EXPECT_STREQ(getPlayerErrorStr(), refused_message.c_str());

	// The song goes away: its error with it.
	pc_song_deleted(good);
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_FILE);
	pc_song_deleted(refused);
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
	EXPECT_EQ(pc.errored_song.load(), nullptr);
}

TEST_F(player_test, output_failure_pauses_until_an_output_opens)
{
	start("\topen_failures \"1\"\n");
	song *s = wave_song("a.wave");

	{
		const thread_log_capture log;
		playerPlay(s);
		ASSERT_TRUE(wait_for([] { return getPlayerState() == PLAYER_STATE_PAUSE; }));
		const unique_gchar uri(song_get_uri(s));
		EXPECT_TRUE(
		        log.contains(G_LOG_LEVEL_WARNING,
		                     std::string("problems opening audio device while playing \"") +
		                             uri.get() + "\""))
		        << log.dump();
	}
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_AUDIO);
	EXPECT_STREQ(getPlayerErrorStr(), "problems opening audio device");
	EXPECT_TRUE(played().empty());

	// A seek meanwhile restarts the decoder (it has finished the song) while no
	// output is open.
	ASSERT_TRUE(wait_for([] { return decoder_idle_now(); }));
	EXPECT_TRUE(pc_seek(s, 0.5f));
	EXPECT_EQ(getPlayerState(), PLAYER_STATE_PAUSE);

	// Resuming opens the output, which works now.
	clearPlayerError();
	playerSetPause(false);
	ASSERT_TRUE(wait_stopped());
	// From 0.5 s on (or, should the decoder have finished the song again before the
	// seek reached it, from its start).
	const std::vector<uint8_t> out = without_silence(played());
	const std::vector<uint8_t> rest = wave_bytes(22050, 44100 - 22050);
	ASSERT_GE(out.size(), rest.size());
	EXPECT_TRUE(std::equal(rest.begin(), rest.end(), out.end() - rest.size()));
	EXPECT_EQ(getPlayerError(), PLAYER_ERROR_NONE);
}

// The device fails while the decoder is behind: the silence that keeps it fed has
// nowhere to go and the run ends. Nothing of it may stay queued for the next song, of
// another format.
TEST_F(player_test, a_run_that_ends_on_failed_silence_leaves_the_outputs_empty)
{
	start("", 4);
	wave.pause_at_frame = 8192;
	song *a = wave_song("a.wave");
	fake_output &out = fake("out");
	const size_t music = wave_bytes(0, 8192).size();

	playerPlay(a);
	wave.pause_gate.wait_reached();
	// All of the song so far and then silence: from now on only silence is sent.
	ASSERT_TRUE(out.wait_for(
	        [music](const fake_output &fo) { return fo.played.size() > music + CHUNK_SIZE; }));
	{
		const gate_opener opener(wave.pause_gate, DECODE_COMMAND_STOP);
		{
			const std::lock_guard lock(out.mutex);
			out.fail_play_call = int(out.play_calls);
		}
		ASSERT_TRUE(wait_stopped());
	}
	EXPECT_EQ(without_silence(played()), wave_bytes(0, 8192));

	clear_played();
	wave.reset();
	wave.format = {48000, 16, 1, false};
	wave.total_frames = 48000;
	song *b = wave_song("b.wave");
	playerPlay(b);
	ASSERT_TRUE(wait_stopped());
	EXPECT_EQ(without_silence(played()), as_bytes(wave_samples(0, 48000, 1)));
}

TEST_F(player_test, stream_title_replaces_a_remote_songs_tag)
{
	start();
	struct case_ {
		song *s;
		bool remote;
	};
	const case_ cases[] = {{remote_song("test://radio.wave"), true},
	                       {wave_song("local.wave"), false}};

	for (const case_ &c : cases) {
		SCOPED_TRACE(c.remote ? "remote" : "local");
		reset_decoder_scripts();
		wave.tag_at_frame = 10000;
		tag_events = 0;

		playerPlay(c.s);
		ASSERT_TRUE(wait_stopped());
		EXPECT_TRUE(wait_for([] { return playlist_events > 0; }));

		if (c.remote) {
			EXPECT_EQ(tag_value(c.s->tag, TAG_ITEM_TITLE), "mid");
			EXPECT_GT(tag_events, 0u);
		} else {
			EXPECT_EQ(c.s->tag, nullptr);
			EXPECT_EQ(tag_events, 0u);
		}
	}
}

TEST_F(player_test, total_time_elapsed_time_and_cross_fade_round)
{
	start();
	pc.total_time = 179.5f;
	pc.elapsed_time = 12.4f;
	EXPECT_EQ(getPlayerTotalTime(), 180);
	EXPECT_EQ(getPlayerElapsedTime(), 12);

	setPlayerCrossFade(-3);
	EXPECT_EQ(getPlayerCrossFade(), 0.0f);
	setPlayerCrossFade(7.5f);
	EXPECT_EQ(getPlayerCrossFade(), 7.5f);
}

} // namespace
} // namespace qlx::test
