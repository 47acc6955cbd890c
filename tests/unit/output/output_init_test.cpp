// output_init_test.cpp — outputs made from their configuration blocks: the fatal
// mistakes, auto-detection, mixer choice, the built-in list and the forced format.
#include "unit/output/output_test_env.h"

#include "filter/filter_api.h"
#include "mixer/software_mixer_plugin.h"
#include "output/audio_config.h"
#include "output/null_output_plugin.h"
#include "output/output_api.h"
#include "player/decoder_output_format.h"

#include <cstdio>

namespace qlx::test {
namespace {

using output_init = output_test;

// EXPECT_DEATH runs start() in a child process, so a fatal exit ends only that child and whatever
// it loaded is gone with it. That is why this loop needs no stop() or configuration reset between
// cases, unlike the mixer test below.
TEST_F(output_init, configuration_mistakes_are_fatal_with_their_line)
{
	struct case_ {
		std::string config;
		const char *message;
	};
	const case_ cases[] = {
	        {"audio_output {\n\tname \"A\"\n}\n", "line 1: Missing \"type\" configuration"},
	        {"audio_output {\n\ttype \"null\"\n}\n", "line 1: Missing \"name\" configuration"},
	        {"\n" + output_block("nosuch", "A"), "line 2: No such audio output plugin: nosuch"},
	        {output_block("null", "A", "\tformat \"0:16:2\"\n"),
	         "line 1: Invalid sample rate: 0"},
	        {output_block("null", "A", "\tformat \"44100:16\"\n"),
	         "line 1: Channel count missing"},
	        {output_block("smp86xx", "A", "\tload \"/nonexistent/qlx-output.so\"\n"),
	         "line 1: Unable to load audio output plugin: /nonexistent/qlx-output.so"},
	        {output_block("null", "A") + output_block("fake", "A"),
	         "output devices with identical names: A"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		EXPECT_DEATH(start(c.config), c.message);
	}
}

// Init is called directly because start() makes the fakes available, and fake_present would then
// be detected.
TEST_F(output_init, without_a_block_the_null_output_is_not_detected)
{
	// The built-in list alone: the null output cannot be detected.
	EXPECT_DEATH(audio_output_all_init(player_notify), "Unable to detect an audio device");
}

TEST_F(output_init, detection_takes_the_first_plugin_that_finds_its_device)
{
	// The capture has to exist before start(), since detection logs while the outputs are being
	// set up.
	thread_log_capture log;
	start("");

	ASSERT_EQ(audio_output_count(), 1u);
	EXPECT_EQ(output(0)->name, "default detected output");
	EXPECT_EQ(output(0)->plugin, &fake_present_output_plugin);
	EXPECT_TRUE(output(0)->enabled);
	EXPECT_FALSE(output(0)->config_audio_format);

	EXPECT_TRUE(
	        log.contains(G_LOG_LEVEL_WARNING, "No \"audio_output\" defined in config file"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING, "Attempt to detect audio output device"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING,
	                         "Attempting to detect a fake_absent audio device"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_WARNING,
	                         "Attempting to detect a fake_present audio device"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_MESSAGE,
	                         "Successfully detected a fake_present audio device"));

	// A detected output has no block to take settings from, so opening and playing show that it
	// works on defaults alone.
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	play_seeds({1});
	EXPECT_TRUE(drained());
}

TEST_F(output_init, outputs_are_made_in_block_order_and_found_by_name)
{
	start(output_block("null", "first") + output_block("fake", "second", "\tenabled \"no\"\n"));

	ASSERT_EQ(audio_output_count(), 2u);
	EXPECT_EQ(output(0)->name, "first");
	EXPECT_EQ(output(0)->plugin, audio_output_plugins[0]);
	EXPECT_TRUE(output(0)->enabled);
	EXPECT_EQ(output(1)->plugin, &fake_output_plugin);
	EXPECT_FALSE(output(1)->enabled);
	// Lookup goes by the configured name, not the plugin type, and finds an output even when it is
	// disabled.
	EXPECT_EQ(audio_output_find("second"), output(1));
	EXPECT_EQ(audio_output_find("third"), nullptr);
}

// A block's mixer_type beats the global one: global "software" with "hardware" in the block gives
// the plugin's own mixer. With neither set, hardware is the default. An unknown type, or
// mixer_enabled "no", leaves the output without a mixer, even when the global setting is
// "software".
TEST_F(output_init, mixer_follows_the_block_then_the_global_setting)
{
	struct case_ {
		const char *global; // the "mixer_type" setting, or nullptr
		const char *type;
		const char *extra;
		const mixer_plugin *expected; // nullptr: no mixer
	};
	const case_ cases[] = {
	        {nullptr, "fake", "", &fake_mixer_plugin},
	        {nullptr, "null", "", nullptr}, // hardware, but the plugin has none
	        {nullptr, "fake", "\tmixer_type \"software\"\n", &software_mixer_plugin},
	        {nullptr, "fake", "\tmixer_type \"none\"\n", nullptr},
	        {nullptr, "fake", "\tmixer_type \"disabled\"\n", nullptr},
	        {nullptr, "fake", "\tmixer_type \"bogus\"\n", nullptr},
	        {nullptr, "fake", "\tmixer_enabled \"no\"\n", nullptr},
	        {"software", "fake", "", &software_mixer_plugin},
	        {"software", "fake", "\tmixer_enabled \"no\"\n", nullptr},
	        {"software", "fake", "\tmixer_type \"hardware\"\n", &fake_mixer_plugin},
	        {"none", "fake", "", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.global ? c.global : "-") + " " + c.type + " " + c.extra);
		std::string config = output_block(c.type, "A", c.extra);
		// The global setting goes on a line of its own ahead of the block, outside its braces.
		if (c.global != nullptr)
			config = std::string("mixer_type \"") + c.global + "\"\n" + config;
		start(config);

		const mixer *m = output(0)->mixer;
		EXPECT_EQ(m != nullptr ? m->plugin : nullptr, c.expected);

		// These cases run in the test process itself, so the outputs must be stopped and the
		// configuration emptied before the next case loads its own.
		stop();
		config_global_finish();
		config_global_init();
	}
}

TEST_F(output_init, plugin_types_are_listed_for_the_version_text)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&text, &size);
	audio_output_plugin_print_all_types(fp);
	// open_memstream guarantees text and size only after a flush or close, so the string is built
	// after fclose(). The buffer belongs to the caller, hence the free().
	fclose(fp);
	EXPECT_EQ(std::string(text, size), "null fifo \n");
	free(text);

	EXPECT_EQ(audio_output_plugin_get("null"), &null_output_plugin);
	// Without start() only the built-in list is searched, and the fakes are not in it.
	EXPECT_EQ(audio_output_plugin_get("fake"), nullptr);
}

TEST_F(output_init, forced_output_format_replaces_every_input_format)
{
	const audio_format in = {22050, 8, 1, false};
	audio_format out{};

	load_config("audio_output_format \"48000:24:2\"\n");
	// The setting is read here, so the configuration must already be loaded; from then on
	// 22050:8:1 comes out as 48000:24:2.
	initAudioConfig();
	getOutputAudioFormat(in, out);
	const audio_format forced = {48000, 24, 2, false};
	EXPECT_EQ(out, forced);
	EXPECT_EQ(decoder_output_format(in), forced);
	finishAudioConfig();

	// With the forced format dropped, the input passes through. As out still holds 48000:24:2, the
	// check also shows that it is overwritten.
	getOutputAudioFormat(in, out);
	EXPECT_EQ(out, in);
	EXPECT_EQ(decoder_output_format(in), in);

	config_global_finish();
	config_global_init();
	load_config("\n\naudio_output_format \"48000:12:2\"\n");
	EXPECT_DEATH(initAudioConfig(),
	             "error parsing \"audio_output_format\" at line 3: Invalid sample format: 12");
}

} // namespace
} // namespace qlx::test
