// mixer_test.cpp — the software mixer's level curve, the failure rules of mixer access,
// the volume across outputs, and the global volume with its cache and state line.
#include "unit/output/output_test_env.h"

#include "filter/volume_filter_plugin.h"
#include "mixer/mixer_all.h"
#include "mixer/mixer_control.h"
#include "mixer/mixer_type.h"
#include "mixer/software_mixer_plugin.h"
#include "mixer/volume.h"
#include "output/output_control.h"

#include <cstdio>

namespace qlx::test {
namespace {

// The pairs pin the curve at both ends and in between. It is far from linear: volume 50 gives 122
// of 1024, about an eighth.
TEST(software_mixer, level_curve)
{
	struct case_ {
		unsigned volume, level;
	};
	const case_ cases[] = {
	        {100, 1024}, {99, 983}, {90, 680}, {75, 365}, {50, 122},
	        {25, 33},    {10, 9},   {1, 1},    {0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(software_volume_level(c.volume), c.level) << c.volume;

	// Louder never gives a lower level.
	for (unsigned v = 1; v <= 100; ++v)
		EXPECT_GE(software_volume_level(v), software_volume_level(v - 1)) << v;
}

// The filter is fetched from the mixer once and then watched: each volume set on the mixer must
// show up in it as the level from the curve, so 50 reads back as 122.
TEST(software_mixer, volume_drives_its_filter)
{
	mixer *m = mixer_new(&software_mixer_plugin, nullptr);
	ASSERT_NE(m, nullptr);
	filter *f = software_mixer_get_filter(m);
	EXPECT_EQ(volume_filter_get(f), 1024u);
	EXPECT_EQ(mixer_get_volume(m), 100); // global: opened on demand

	EXPECT_TRUE(mixer_set_volume(m, 50));
	EXPECT_EQ(volume_filter_get(f), 122u);
	EXPECT_EQ(mixer_get_volume(m), 50);

	mixer_free(m);
	// The filter is freed separately, after the mixer, so freeing the mixer must leave it alive.
	filter_free(f); // not appended to a chain here
}

TEST(mixer_type, names)
{
	struct case_ {
		const char *text;
		mixer_type type;
	};
	// Two spellings give MIXER_TYPE_NONE, and matching is case-sensitive: "Software" is unknown
	// although "software" is not.
	const case_ cases[] = {
	        {"none", MIXER_TYPE_NONE},         {"disabled", MIXER_TYPE_NONE},
	        {"software", MIXER_TYPE_SOFTWARE}, {"hardware", MIXER_TYPE_HARDWARE},
	        {"Software", MIXER_TYPE_UNKNOWN},  {"", MIXER_TYPE_UNKNOWN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mixer_type_parse(c.text), c.type) << c.text;
}

class mixer_control : public ::testing::Test {
protected:
	void SetUp() override { config_global_init(); }
	void TearDown() override
	{
		// Still null when a test stops before make(). The mixer goes before the configuration it
		// was built from.
		if (m != nullptr)
			mixer_free(m);
		config_global_finish();
	}

	// Builds m from a one-output configuration with volume 30 and returns the same object as its
	// fake type, so that a test can switch failures on and read the call counters. The fixture
	// keeps ownership through m.
	fake_mixer *make(bool global)
	{
		// The mixer_global key must agree with the plugin passed to mixer_new below:
		// fake_mixer_init reads the key to choose the plugin it stores in the base record, which
		// is where m->plugin->global comes from.
		load_config(std::string("audio_output {\n\tmixer_global \"") +
		            (global ? "yes" : "no") + "\"\n\tmixer_volume \"30\"\n}\n");
		m = mixer_new(global ? &fake_global_mixer_plugin : &fake_mixer_plugin,
		              config_get_param(CONF_AUDIO_OUTPUT));
		// Valid because base is the first member of fake_mixer, so both pointers have the same
		// address.
		return reinterpret_cast<fake_mixer *>(m);
	}

	mixer *m = nullptr;
};

TEST_F(mixer_control, plain_mixer_answers_only_while_open)
{
	fake_mixer *fm = make(false);
	EXPECT_EQ(mixer_get_volume(m), -1);
	EXPECT_FALSE(mixer_set_volume(m, 10));
	// Both refusals came without trying to open the device.
	EXPECT_EQ(fm->opens, 0u);

	ASSERT_TRUE(mixer_open(m));
	EXPECT_EQ(mixer_get_volume(m), 30);
	EXPECT_TRUE(mixer_set_volume(m, 10));
	EXPECT_EQ(fm->volume, 10u);

	// For a plugin that is not global, the automatic close is a real one; the global case below
	// differs.
	mixer_auto_close(m);
	EXPECT_FALSE(m->open);
	EXPECT_EQ(fm->closes, 1u);
	mixer_close(m); // already closed: no second close
	EXPECT_EQ(fm->closes, 1u);
}

TEST_F(mixer_control, failed_access_closes_and_marks_the_mixer)
{
	fake_mixer *fm = make(false);
	ASSERT_TRUE(mixer_open(m));

	// The fake now answers -1, which the mixer layer must treat as a broken device and not just
	// pass on.
	fm->fail_get = true;
	EXPECT_LT(mixer_get_volume(m), 0);
	EXPECT_FALSE(m->open);
	EXPECT_TRUE(m->failed);
	EXPECT_EQ(fm->closes, 1u);

	// An explicit open clears the mark.
	fm->fail_get = false;
	ASSERT_TRUE(mixer_open(m));
	EXPECT_FALSE(m->failed);

	// A failed write has the same effect as a failed read: closed and marked.
	fm->fail_set = true;
	EXPECT_FALSE(mixer_set_volume(m, 20));
	EXPECT_FALSE(m->open);
	EXPECT_TRUE(m->failed);

	fm->fail_open = true;
	EXPECT_FALSE(mixer_open(m));
	EXPECT_TRUE(m->failed);
}

TEST_F(mixer_control, global_mixer_opens_on_demand_until_it_fails)
{
	fake_mixer *fm = make(true);
	ASSERT_TRUE(m->plugin->global);

	// No mixer_open() came before this: the read itself opens the mixer, hence the single open
	// counted next.
	EXPECT_EQ(mixer_get_volume(m), 30);
	EXPECT_EQ(fm->opens, 1u);
	mixer_auto_close(m); // never closed automatically
	EXPECT_TRUE(m->open);

	fm->fail_set = true;
	EXPECT_FALSE(mixer_set_volume(m, 5));
	EXPECT_TRUE(m->failed);
	EXPECT_FALSE(m->open);

	// Failed: not reopened on demand.
	fm->fail_set = false;
	EXPECT_EQ(mixer_get_volume(m), -1);
	EXPECT_FALSE(mixer_set_volume(m, 5));
	// Still the one open from the first read, so neither refused call reached the plugin's open.
	EXPECT_EQ(fm->opens, 1u);

	ASSERT_TRUE(mixer_open(m));
	EXPECT_TRUE(mixer_set_volume(m, 5));
	EXPECT_EQ(mixer_get_volume(m), 5);

	// A failing open on demand also gives -1 and marks the mixer.
	mixer_close(m);
	fm->fail_open = true;
	// On-demand opening is attempted only while the mark is clear, so it must be false here for
	// fail_open to come into play.
	m->failed = false;
	EXPECT_EQ(mixer_get_volume(m), -1);
	EXPECT_TRUE(m->failed);
}

// Runs whole outputs with their mixers. The volume module is set up after the base fixture and
// finished before it, so it lives strictly inside the outputs' lifetime.
class mixer_outputs : public output_test {
protected:
	void SetUp() override
	{
		output_test::SetUp();
		volume_init();
	}
	void TearDown() override
	{
		volume_finish();
		output_test::TearDown();
	}

	// The index follows the order of the blocks given to start().
	static mixer *mixer_of(unsigned i) { return output(i)->mixer; }

	// Returns what the volume module would write to the state file, captured in memory.
	static std::string sw_state()
	{
		char *text = nullptr;
		size_t size = 0;
		FILE *fp = open_memstream(&text, &size);
		save_sw_volume_state(fp);
		// The stream must be closed before text and size are read, as open_memstream only
		// guarantees them after a flush or close. The buffer then belongs to the caller, hence the
		// free() below.
		fclose(fp);
		std::string s(text, size);
		free(text);
		return s;
	}
};

const std::string SOFTWARE = "\tmixer_type \"software\"\n";

TEST_F(mixer_outputs, volume_is_the_integer_mean_of_the_enabled_mixers)
{
	start(output_block("null", "A", SOFTWARE) + output_block("null", "B", SOFTWARE) +
	      output_block("null", "none", "\tmixer_type \"none\"\n"));
	ASSERT_TRUE(mixer_set_volume(mixer_of(0), 40));
	ASSERT_TRUE(mixer_set_volume(mixer_of(1), 61));
	// (40 + 61) / 2 is 50.5, cut to 50. The output without a mixer is left out of the count; with
	// it the result would be 101 / 3 = 33.
	EXPECT_EQ(mixer_all_get_volume(), 50);

	// A disabled output's mixer is closed and no longer counts.
	ASSERT_TRUE(audio_output_disable_index(1));
	EXPECT_EQ(mixer_all_get_volume(), 40);

	ASSERT_TRUE(audio_output_disable_index(0));
	// With no enabled mixer left there is nothing to average, and setting has no mixer to succeed
	// on.
	EXPECT_EQ(mixer_all_get_volume(), -1);
	EXPECT_FALSE(mixer_all_set_volume(70));
}

TEST_F(mixer_outputs, setting_reaches_every_enabled_mixer_and_succeeds_if_one_does)
{
	start(output_block("fake", "hw", "\tmixer_volume \"30\"\n") +
	      output_block("null", "sw", SOFTWARE) +
	      output_block("null", "off", SOFTWARE + "\tenabled \"no\"\n"));

	// The hardware mixer is closed while its output is: only the software one works.
	EXPECT_TRUE(mixer_all_set_volume(70));
	EXPECT_EQ(mixer_get_volume(mixer_of(1)), 70);
	// The disabled output keeps its initial 100.
	EXPECT_EQ(mixer_get_volume(mixer_of(2)), 100);

	// Opening the output opens its mixer.
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	EXPECT_TRUE(mixer_of(0)->open);
	EXPECT_TRUE(mixer_all_set_volume(20));
	EXPECT_EQ(mixer_get_volume(mixer_of(0)), 20);
	// Both enabled mixers now stand at 20; the disabled one, still at 100, would have raised the
	// mean.
	EXPECT_EQ(mixer_all_get_volume(), 20);

	// The software volume of the state file reaches disabled outputs as well.
	mixer_all_set_software_volume(10);
	// The hardware mixer keeps its 20, since only software mixers are addressed.
	EXPECT_EQ(mixer_get_volume(mixer_of(0)), 20);
	EXPECT_EQ(mixer_get_volume(mixer_of(1)), 10);
	EXPECT_EQ(mixer_get_volume(mixer_of(2)), 10);

	// Closing the output closes its plain mixer.
	audio_output_all_close();
	EXPECT_FALSE(mixer_of(0)->open);
	// The software mixer is global, so closing the outputs leaves it open.
	EXPECT_TRUE(mixer_of(1)->open);
}

TEST_F(mixer_outputs, pausing_closes_the_mixer_only_of_a_plugin_that_cannot_pause)
{
	// The two plugins share the same fake mixer and differ here in pause: "fake" has a pause
	// function that answers true, "fake_nopause" has none.
	start(output_block("fake", "pausing") + output_block("fake_nopause", "closing"));
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	ASSERT_TRUE(mixer_of(0)->open);
	ASSERT_TRUE(mixer_of(1)->open);

	audio_output_all_pause();
	EXPECT_TRUE(mixer_of(0)->open);
	EXPECT_FALSE(mixer_of(1)->open);

	// Wait until the output itself is closed, so that the next open really reopens it and its
	// mixer with it.
	ASSERT_TRUE(eventually([] { return !output(1)->open; }));
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	EXPECT_TRUE(mixer_of(1)->open);
}

TEST_F(mixer_outputs, volume_is_read_from_the_mixers_at_most_once_a_second)
{
	start(output_block("null", "A", SOFTWARE));
	EXPECT_EQ(volume_level_get(), 100);

	// Set directly on the mixer, behind the volume module's back, so its cached 100 goes stale.
	ASSERT_TRUE(mixer_set_volume(mixer_of(0), 40));
	advance_clock(0.999);
	EXPECT_EQ(volume_level_get(), 100);
	// 0.999 + 0.001 makes a full second since the first read, and the cache expires exactly then.
	advance_clock(0.001);
	EXPECT_EQ(volume_level_get(), 40);

	// A change through the volume module is seen at once.
	idle_get();
	EXPECT_TRUE(volume_level_change(25));
	// Pending events were fetched just before the change, so this flag comes from the change
	// itself.
	EXPECT_EQ(idle_get() & IDLE_MIXER, IDLE_MIXER);
	// The clock has not moved since the last read, so 25 cannot come from the cache expiring.
	EXPECT_EQ(volume_level_get(), 25);
	EXPECT_EQ(sw_state(), "sw_volume: 25\n");
}

TEST_F(mixer_outputs, no_mixer_means_no_volume)
{
	// No mixer_type is given, and this output ends up without a mixer.
	start(output_block("null", "A"));
	EXPECT_EQ(volume_level_get(), -1);
	EXPECT_FALSE(volume_level_change(50));
	// Remembered for the state file even so.
	EXPECT_EQ(sw_state(), "sw_volume: 50\n");
}

// One mixer goes through the rows in order, so a refused line is expected to leave the volume of
// the row before: 101 and 50x keep the 0 set by the second row. Reordering the rows changes the
// expected volumes.
TEST_F(mixer_outputs, software_volume_state_line)
{
	start(output_block("null", "A", SOFTWARE));
	thread_log_capture log;
	struct case_ {
		const char *line;
		// Tells whether the line was claimed as a software volume line, not whether its value was
		// usable: "sw_volume: 101" is claimed yet changes nothing, while "sw_volume:50", lacking
		// the space, is not claimed.
		bool recognised;
		int volume; // the software mixer's volume afterwards
	};
	const case_ cases[] = {
	        {"sw_volume: 42", true, 42},   {"sw_volume: 0", true, 0},
	        {"sw_volume: 101", true, 0},   {"sw_volume: 50x", true, 0},
	        {"sw_volume: ", true, 0},      {"sw_volume:50", false, 0},
	        {"sw_volume: 100", true, 100}, {"audio_device_state:0:A", false, 100},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(read_sw_volume_state(c.line), c.recognised);
		EXPECT_EQ(mixer_get_volume(mixer_of(0)), c.volume);
	}
	// The last accepted value is what gets saved; the unrecognised line after it left no trace.
	EXPECT_EQ(sw_state(), "sw_volume: 100\n");
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Can't parse software volume: 101"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Can't parse software volume: 50x"));
}

} // namespace
} // namespace qlx::test
