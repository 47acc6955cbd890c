// output_control_test.cpp — one output's failures and their 10 s retry delay, format
// conversion to what the device takes, tags, the filter chain, and several outputs
// sharing one pipe.
#include "unit/output/output_test_env.h"

#include "mixer/mixer_control.h"
#include "output/output_api.h"

namespace qlx::test {
namespace {

using output_control = output_test;

TEST_F(output_control, failed_open_is_retried_at_once_by_the_next_open)
{
	start(output_block("fake", "A", "\topen_failures \"1\"\n"));
	thread_log_capture log;

	EXPECT_FALSE(audio_output_all_open(CD, buffer));
	EXPECT_TRUE(
	        log.contains(G_LOG_LEVEL_WARNING, "Failed to open \"A\" [fake]: no such device"))
	        << log.dump();
	EXPECT_FALSE(output(0)->open);

	// No time has passed: an explicit open still retries.
	EXPECT_TRUE(audio_output_all_open(CD, buffer));
	EXPECT_EQ(fake("A").get(&fake_output::opens), 2u);
	play_seeds({1});
	EXPECT_TRUE(drained());
}

TEST_F(output_control, output_failing_to_open_beside_a_working_one_waits_ten_seconds)
{
	start(output_block("fake", "good") +
	      output_block("fake", "bad", "\topen_failures \"1\"\n"));

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	EXPECT_TRUE(output(0)->open);
	EXPECT_FALSE(output(1)->open);

	play_seeds({1});
	advance_clock(10.0);
	play_seeds({2});
	EXPECT_EQ(fake("bad").get(&fake_output::opens), 1u);

	advance_clock(0.5);
	play_seeds({3});
	EXPECT_EQ(fake("bad").get(&fake_output::opens), 2u);
	EXPECT_TRUE(output(1)->open);
	ASSERT_TRUE(drained());
	// A newly opened output starts at the head of the pipe.
	EXPECT_EQ(fake("bad").get(&fake_output::played).size(), 1024u * 3);
}

TEST_F(output_control, failed_output_is_not_reopened_by_playing_for_ten_seconds)
{
	start(output_block("fake", "A"));
	fake("A").fail_play_call = 1;
	thread_log_capture log;

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1, 2});
	ASSERT_TRUE(eventually([] { return !output(0)->open; }));
	EXPECT_TRUE(
	        log.contains(G_LOG_LEVEL_WARNING, "\"A\" [fake] failed to play: device unplugged"))
	        << log.dump();
	EXPECT_EQ(fake("A").get(&fake_output::cancels), 1u);
	EXPECT_EQ(fake("A").get(&fake_output::closes), 1u);
	// The chunks of a closed output count as consumed.
	EXPECT_EQ(audio_output_all_check(), 0u);

	for (double wait : {0.0, 10.0}) {
		advance_clock(wait);
		music_chunk *chunk = pcm_chunk(3);
		EXPECT_FALSE(audio_output_all_play(chunk)) << "after " << wait << " s";
		music_buffer_return(buffer, chunk);
	}
	EXPECT_EQ(fake("A").get(&fake_output::opens), 1u);

	advance_clock(0.001);
	play_seeds({4});
	EXPECT_TRUE(drained());
	EXPECT_EQ(fake("A").get(&fake_output::opens), 2u);

	std::vector<unsigned char> expected = pcm_bytes(1);
	const auto last = pcm_bytes(4);
	expected.insert(expected.end(), last.begin(), last.end());
	EXPECT_EQ(fake("A").get(&fake_output::played), expected);
}

// The output is seen closed while its thread still closes the device: the fail timer
// already runs then, so playing does not reopen it (and wait for that thread).
TEST_F(output_control, failed_output_has_its_fail_timer_as_soon_as_it_is_closed)
{
	start(output_block("fake", "A"));
	fake("A").fail_play_call = 0;
	{
		const std::lock_guard lock(fake("A").mutex);
		fake("A").hold_close = true;
	}

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1});
	ASSERT_TRUE(eventually([] { return !output(0)->open; }));

	// A reopen would wait for the held close: release it a little later, so that a
	// regression fails here instead of hanging.
	std::thread release([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		fake("A").release();
	});
	music_chunk *chunk = pcm_chunk(2);
	EXPECT_FALSE(audio_output_all_play(chunk));
	music_buffer_return(buffer, chunk);
	release.join();
	EXPECT_EQ(fake("A").get(&fake_output::opens), 1u);
}

TEST_F(output_control, failing_filter_keeps_the_device_closed)
{
	// The software volume cannot scale 32-bit samples.
	start(output_block("fake", "A", "\tmixer_type \"software\"\n"));
	thread_log_capture log;

	const audio_format float_like = {44100, 32, 2, false};
	EXPECT_FALSE(audio_output_all_open(float_like, buffer));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Failed to open filter for \"A\" [fake]: "))
	        << log.dump();
	EXPECT_EQ(fake("A").get(&fake_output::opens), 0u);

	// Within 10 s playing does not retry, an explicit open does.
	EXPECT_TRUE(audio_output_all_open(CD, buffer));
}

TEST_F(output_control, configured_device_closes_when_its_filter_cannot_follow_the_input)
{
	start(output_block("fake", "A", "\tformat \"44100:16:2\"\n\tmixer_type \"software\"\n"));
	thread_log_capture log;

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	const audio_format wide = {44100, 32, 2, false};
	EXPECT_FALSE(audio_output_all_open(wide, buffer));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Failed to open filter for \"A\" [fake]: "))
	        << log.dump();
	EXPECT_FALSE(output(0)->open);
	EXPECT_EQ(fake("A").get(&fake_output::closes), 1u);

	EXPECT_TRUE(audio_output_all_open(CD, buffer));
	EXPECT_EQ(fake("A").get(&fake_output::opens), 2u);
}

TEST_F(output_control, device_format_is_what_the_chain_converts_to)
{
	start(output_block("fake", "A"));
	fake("A").open_bits = 16;
	thread_log_capture log;

	const audio_format hi = {44100, 24, 2, false};
	ASSERT_TRUE(audio_output_all_open(hi, buffer));
	EXPECT_EQ(output(0)->out_audio_format, CD);
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG,
	                         "opened plugin=fake name=\"A\" audio_format=44100:16:2:0"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG, "converting from 44100:24:2:0"));

	ASSERT_TRUE(audio_output_all_play(pcm_chunk(1, 1024, hi)));
	ASSERT_TRUE(drained());
	EXPECT_EQ(fake("A").get(&fake_output::played).size(), 512u);
}

TEST_F(output_control, configured_format_is_kept_across_input_changes)
{
	start(output_block("fake", "A", "\tformat \"44100:16:1\"\n"));
	EXPECT_TRUE(fake("A").configured_format);

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1});
	ASSERT_TRUE(drained());
	EXPECT_EQ(fake("A").get(&fake_output::played).size(), 512u);

	// Only the filter chain follows the input; the device stays as it is.
	const audio_format hi = {44100, 24, 2, false};
	ASSERT_TRUE(audio_output_all_open(hi, buffer));
	ASSERT_TRUE(audio_output_all_play(pcm_chunk(2, 1024, hi)));
	ASSERT_TRUE(drained());
	EXPECT_EQ(fake("A").get(&fake_output::played).size(), 512u + 256u);
	EXPECT_EQ(fake("A").get(&fake_output::opens), 1u);
	EXPECT_EQ(fake("A").get(&fake_output::closes), 0u);
	const audio_format mono = {44100, 16, 1, false};
	EXPECT_EQ(fake("A").get(&fake_output::format), mono);
}

TEST_F(output_control, tags_reach_the_plugin_where_they_take_effect)
{
	start(output_block("fake", "A"));
	ASSERT_TRUE(audio_output_all_open(CD, buffer));

	music_chunk *with_pcm = pcm_chunk(1);
	with_pcm->tag = tag_new();
	tag_add_item(with_pcm->tag, TAG_ITEM_TITLE, "one");
	ASSERT_TRUE(audio_output_all_play(with_pcm));

	music_chunk *tag_only = music_buffer_allocate(buffer);
	tag_only->tag = tag_new();
	tag_add_item(tag_only->tag, TAG_ITEM_TITLE, "two");
	ASSERT_TRUE(audio_output_all_play(tag_only));

	ASSERT_TRUE(drained());
	EXPECT_EQ(fake("A").get(&fake_output::tags), (std::vector<std::string>{"one", "two"}));
	EXPECT_EQ(fake("A").get(&fake_output::played).size(), 1024u);
}

TEST_F(output_control, software_volume_scales_before_conversion)
{
	start(output_block("fake", "A", "\tmixer_type \"software\"\n"));
	ASSERT_NE(output(0)->mixer, nullptr);
	ASSERT_TRUE(mixer_set_volume(output(0)->mixer, 0));

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1});
	ASSERT_TRUE(drained());
	EXPECT_EQ(fake("A").get(&fake_output::played), std::vector<unsigned char>(1024, 0));
}

TEST_F(output_control, chunks_go_back_only_when_the_slowest_output_has_played_them)
{
	start(output_block("fake", "fast") + output_block("fake", "slow"));
	fake("slow").gated = true;

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1, 2, 3});

	ASSERT_TRUE(
	        fake("fast").wait_for([](fake_output &fo) { return fo.played.size() == 3072; }));
	ASSERT_TRUE(fake("slow").wait_for([](fake_output &fo) { return fo.playing; }));
	EXPECT_EQ(audio_output_all_check(), 3u);
	EXPECT_EQ(chunks_out(), 3u);

	// Once the slow output is on its second chunk, the first goes back.
	fake("slow").allow(1);
	ASSERT_TRUE(fake("slow").wait_for(
	        [](fake_output &fo) { return fo.play_calls == 1 && fo.playing; }));
	EXPECT_TRUE(eventually([] { return audio_output_all_check() == 2; }));
	EXPECT_EQ(chunks_out(), 2u);

	fake("slow").allow(2);
	ASSERT_TRUE(drained());
	EXPECT_EQ(chunks_out(), 0u);
	EXPECT_EQ(fake("slow").get(&fake_output::played), fake("fast").get(&fake_output::played));
}

// The player frees chunks behind outputs that run at their own pace and refills the
// pool at once: a chunk given back while an output still reads it would reach the
// device with another chunk's bytes.
TEST_F(output_control, chunks_recycled_at_full_speed_reach_every_output_intact)
{
	start(output_block("fake", "A") + output_block("fake", "B"));
	fake("B").max_play = 256; // a quarter of a chunk per call: B lags behind A
	ASSERT_TRUE(audio_output_all_open(CD, buffer));

	std::vector<unsigned char> expected;
	for (unsigned seed = 0; seed < 3000; ++seed) {
		while (!audio_output_all_wait(POOL_CHUNKS / 2)) {
		}
		ASSERT_TRUE(audio_output_all_play(pcm_chunk(seed)));
		const auto bytes = pcm_bytes(seed);
		expected.insert(expected.end(), bytes.begin(), bytes.end());
	}

	ASSERT_TRUE(drained());
	EXPECT_EQ(chunks_out(), 0u);
	EXPECT_TRUE(fake("A").get(&fake_output::played) == expected);
	EXPECT_TRUE(fake("B").get(&fake_output::played) == expected);
}

TEST_F(output_control, waiting_for_room_wakes_when_an_output_moves_on)
{
	start(output_block("fake", "A"));
	fake("A").gated = true;
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1, 2, 3});

	EXPECT_TRUE(audio_output_all_wait(4));

	std::thread releaser([] {
		fake("A").wait_for([](fake_output &fo) { return fo.playing; });
		fake("A").allow(3);
	});
	unsigned waits = 0;
	while (!audio_output_all_wait(1))
		++waits;
	releaser.join();
	EXPECT_EQ(audio_output_all_check(), 0u);
}

TEST_F(output_control, cancel_stops_between_chunks_and_drops_the_rest)
{
	start(output_block("fake", "A"));
	fake("A").gated = true;
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1, 2, 3});
	ASSERT_TRUE(fake("A").wait_for([](fake_output &fo) { return fo.playing; }));

	// The device is in the middle of chunk 1; let it finish once the cancel is sent.
	std::thread releaser([] {
		while (output(0)->command == AO_COMMAND_NONE)
			std::this_thread::yield();
		fake("A").allow(1);
	});
	audio_output_all_cancel();
	releaser.join();

	EXPECT_EQ(chunks_out(), 0u);
	EXPECT_EQ(fake("A").get(&fake_output::played), pcm_bytes(1));
	EXPECT_EQ(fake("A").get(&fake_output::cancels), 1u);

	fake("A").release();
	play_seeds({4});
	ASSERT_TRUE(drained());
	std::vector<unsigned char> expected = pcm_bytes(1);
	const auto last = pcm_bytes(4);
	expected.insert(expected.end(), last.begin(), last.end());
	EXPECT_EQ(fake("A").get(&fake_output::played), expected);
}

TEST_F(output_control, cancel_while_paused_keeps_off_the_pipe_until_new_chunks)
{
	start(output_block("fake", "A"));
	fake("A").gated = true;
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1, 2, 3});
	ASSERT_TRUE(fake("A").wait_for([](fake_output &fo) { return fo.playing; }));

	// Chunk 1 finishes once the pause is on its way; 2 and 3 stay queued.
	std::thread releaser([] {
		while (output(0)->command == AO_COMMAND_NONE)
			std::this_thread::yield();
		fake("A").allow(1);
	});
	audio_output_all_pause();
	releaser.join();
	ASSERT_TRUE(fake("A").wait_for([](fake_output &fo) { return fo.pauses > 0; }));

	// A seek while paused: the pipe is emptied while the output is woken from its
	// pause loop. It must not start on the chunks being returned.
	audio_output_all_cancel();
	EXPECT_EQ(chunks_out(), 0u);

	fake("A").release();
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({4});
	ASSERT_TRUE(drained());
	std::vector<unsigned char> expected = pcm_bytes(1);
	const auto last = pcm_bytes(4);
	expected.insert(expected.end(), last.begin(), last.end());
	EXPECT_EQ(fake("A").get(&fake_output::played), expected);
}

TEST_F(output_control, device_failing_while_a_command_is_on_its_way)
{
	struct case_ {
		const char *label;
		void (*operation)();
	};
	const case_ cases[] = {
	        {"pause", audio_output_all_pause},
	        {"cancel", audio_output_all_cancel},
	        {"close", audio_output_all_close},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		start(output_block("fake", "A"));
		fake("A").gated = true;
		fake("A").fail_play_call = 0;
		ASSERT_TRUE(audio_output_all_open(CD, buffer));
		play_seeds({1});
		ASSERT_TRUE(fake("A").wait_for([](fake_output &fo) { return fo.playing; }));

		// The play in progress fails only after the command has been sent.
		std::thread releaser([] {
			while (output(0)->command == AO_COMMAND_NONE)
				std::this_thread::yield();
			fake("A").allow(1);
		});
		c.operation();
		releaser.join();

		EXPECT_EQ(output(0)->command, AO_COMMAND_NONE);
		EXPECT_FALSE(output(0)->open);
		EXPECT_EQ(fake("A").get(&fake_output::closes), 1u);
		EXPECT_EQ(fake("A").get(&fake_output::cancels), 1u);

		// The output takes commands again, and shuts down cleanly.
		EXPECT_TRUE(audio_output_all_open(CD, buffer));
		stop();
		config_global_finish();
		config_global_init();
	}
}

TEST_F(output_control, disabling_the_only_output_stops_playback)
{
	start(output_block("fake", "A"));
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1});
	ASSERT_TRUE(drained());

	ASSERT_TRUE(audio_output_disable_index(0));
	EXPECT_EQ(idle_get() & (IDLE_OUTPUT | IDLE_MIXER), IDLE_OUTPUT | IDLE_MIXER);
	music_chunk *chunk = pcm_chunk(2);
	EXPECT_FALSE(audio_output_all_play(chunk));
	music_buffer_return(buffer, chunk);
	EXPECT_FALSE(output(0)->open);
	EXPECT_EQ(fake("A").get(&fake_output::closes), 1u);

	ASSERT_TRUE(audio_output_enable_index(0));
	EXPECT_EQ(idle_get() & IDLE_OUTPUT, IDLE_OUTPUT);
	play_seeds({3});
	ASSERT_TRUE(drained());
	EXPECT_EQ(fake("A").get(&fake_output::opens), 2u);

	EXPECT_FALSE(audio_output_enable_index(1));
	EXPECT_FALSE(audio_output_disable_index(1));
}

TEST_F(output_control, opening_with_every_output_disabled_warns)
{
	start(output_block("fake", "A", "\tenabled \"no\"\n"));
	thread_log_capture log;
	EXPECT_FALSE(output(0)->enabled);
	EXPECT_FALSE(audio_output_all_open(CD, buffer));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "All audio outputs are disabled"));
	EXPECT_EQ(fake("A").get(&fake_output::opens), 0u);
}

TEST_F(output_control, an_output_that_fails_while_others_play_leaves_them_alone)
{
	start(output_block("fake", "good") + output_block("fake", "bad"));
	fake("bad").fail_play_call = 0;

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1, 2});
	ASSERT_TRUE(drained());
	EXPECT_FALSE(output(1)->open);
	EXPECT_TRUE(output(0)->open);
	EXPECT_EQ(fake("good").get(&fake_output::played).size(), 2048u);
	EXPECT_TRUE(fake("bad").get(&fake_output::played).empty());
}

} // namespace
} // namespace qlx::test
