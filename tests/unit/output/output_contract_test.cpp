// output_contract_test.cpp — every output plug-in driven through the framework: open,
// play, close, reopen, format change, pause and cancel, over the null output and the
// fakes.
#include "unit/output/output_test_env.h"

#include "output/output_api.h"

namespace qlx::test {
namespace {

struct contract_case {
	const char *label;
	const char *type;
	const char *extra;
	bool fake;      // a fake records what it played
	bool can_pause; // the plugin has pause()
};

const contract_case contract_cases[] = {
        {"null_unsynced", "null", "\tsync \"no\"\n", false, false},
        {"null_synced", "null", "", false, false},
        {"fake", "fake", "", true, true},
        {"fake_nopause", "fake_nopause", "", true, false},
        // Takes a little at a time: the framework must keep calling play.
        {"fake_partial", "fake", "", true, true},
};

class output_contract : public output_test, public ::testing::WithParamInterface<contract_case> {
protected:
	void SetUp() override
	{
		output_test::SetUp();
		const contract_case &c = GetParam();
		start(output_block(c.type, "A", c.extra));
		if (std::string_view(c.label) == "fake_partial")
			fake("A").max_play = 100; // 25 frames of CD audio
	}

	// Small chunks keep the real-time null output quick.
	void play_small(unsigned seed) { ASSERT_TRUE(audio_output_all_play(pcm_chunk(seed, 64))); }

	void expect_played(std::initializer_list<unsigned> seeds, size_t length = 64)
	{
		if (!GetParam().fake)
			return;
		std::vector<unsigned char> expected;
		for (unsigned seed : seeds) {
			const auto bytes = pcm_bytes(seed, length);
			expected.insert(expected.end(), bytes.begin(), bytes.end());
		}
		EXPECT_TRUE(fake("A").wait_for(
		        [&](fake_output &fo) { return fo.played.size() >= expected.size(); }));
		EXPECT_EQ(fake("A").get(&fake_output::played), expected);
	}
};

TEST_P(output_contract, plays_every_chunk_in_order_and_returns_it_to_the_pool)
{
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	EXPECT_TRUE(output(0)->open);

	for (unsigned seed : {1u, 2u, 3u, 4u, 5u})
		play_small(seed);

	ASSERT_TRUE(drained());
	EXPECT_EQ(chunks_out(), 0u);
	expect_played({1, 2, 3, 4, 5});

	audio_output_all_close();
	EXPECT_FALSE(output(0)->open);
	if (GetParam().fake) {
		EXPECT_EQ(fake("A").get(&fake_output::closes), 1u);
	}
}

TEST_P(output_contract, closed_output_opens_again)
{
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_small(1);
	ASSERT_TRUE(drained());
	audio_output_all_close();

	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_small(2);
	ASSERT_TRUE(drained());
	expect_played({1, 2});
	if (GetParam().fake) {
		EXPECT_EQ(fake("A").get(&fake_output::opens), 2u);
	}
}

TEST_P(output_contract, new_input_format_reopens_the_device_in_it)
{
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_small(1);
	ASSERT_TRUE(drained());

	const audio_format mono48 = {48000, 16, 1, false};
	ASSERT_TRUE(audio_output_all_open(mono48, buffer));
	EXPECT_TRUE(output(0)->open);
	EXPECT_EQ(output(0)->out_audio_format, mono48);
	ASSERT_TRUE(audio_output_all_play(pcm_chunk(2, 64, mono48)));
	ASSERT_TRUE(drained());

	if (!GetParam().fake)
		return;
	expect_played({1, 2});
	const auto formats = fake("A").get(&fake_output::opened_formats);
	ASSERT_EQ(formats.size(), 2u);
	EXPECT_EQ(formats[0], CD);
	EXPECT_EQ(formats[1], mono48);
	EXPECT_EQ(fake("A").get(&fake_output::closes), 1u);
}

TEST_P(output_contract, pause_keeps_the_device_only_if_the_plugin_can_pause)
{
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_small(1);
	ASSERT_TRUE(drained());

	audio_output_all_pause();
	EXPECT_EQ(output(0)->command, AO_COMMAND_NONE);
	if (GetParam().can_pause) {
		EXPECT_TRUE(output(0)->open);
		EXPECT_TRUE(fake("A").wait_for([](fake_output &fo) { return fo.pauses >= 2; }));
		EXPECT_TRUE(output(0)->pause);
	} else {
		// Closed by the time the pause returns, so that resuming at once never finds
		// it open but closing.
		EXPECT_FALSE(output(0)->open);
	}

	// Resuming: the paused device is flushed and kept, a closed one is reopened.
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	EXPECT_TRUE(output(0)->open);
	EXPECT_FALSE(output(0)->pause);
	play_small(2);
	ASSERT_TRUE(drained());
	expect_played({1, 2});

	if (GetParam().fake) {
		EXPECT_EQ(fake("A").get(&fake_output::opens), GetParam().can_pause ? 1u : 2u);
		EXPECT_GE(fake("A").get(&fake_output::cancels), 1u);
	}
}

TEST_P(output_contract, cancel_empties_the_pipe_and_playing_goes_on)
{
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_small(1);
	play_small(2);
	audio_output_all_cancel();
	EXPECT_EQ(audio_output_all_check(), 0u);
	EXPECT_EQ(chunks_out(), 0u);

	play_small(3);
	ASSERT_TRUE(drained());
	if (GetParam().fake) {
		EXPECT_TRUE(fake("A").wait_for([](fake_output &fo) {
			return fo.played.size() >= 64 &&
			       fo.played.back() == (unsigned char)(3 + 63);
		}));
		EXPECT_GE(fake("A").get(&fake_output::cancels), 1u);
	}
}

std::string case_name(const ::testing::TestParamInfo<contract_case> &p)
{
	return p.param.label;
}

INSTANTIATE_TEST_SUITE_P(plugins, output_contract, ::testing::ValuesIn(contract_cases), case_name);

} // namespace
} // namespace qlx::test
