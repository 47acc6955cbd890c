// output_state_test.cpp — the outputs' state-file lines, the "outputs" listing and the
// enable/disable command handlers.
#include "unit/output/output_test_env.h"

#include "output/output_print.h"
#include "output/output_state.h"
#include "protocol/command.h"
#include "protocol/output_commands.h"
#include "unit/db/client_capture.h"

#include <cstdio>

namespace qlx::test {
namespace {

// Runs three configured outputs through the state-file writer and reader, the listing and the two
// switching commands, comparing the exact text each produces. SetUp gives each test the same
// start: A on, B off by its setting and "with: colon" on without one, at indexes 0 to 2. saved()
// is the observer, as its text shows all three flags at once. The table tests keep their outputs
// from one row to the next, so the expected texts depend on row order.
class output_state : public output_test {
protected:
	void SetUp() override
	{
		output_test::SetUp();
		start(output_block("null", "A", "\tsync \"no\"\n") +
		      output_block("fake", "B", "\tenabled \"no\"\n") +
		      output_block("fake", "with: colon"));
	}

	static std::string saved()
	{
		char *text = nullptr;
		size_t size = 0;
		FILE *fp = open_memstream(&text, &size);
		saveAudioDevicesState(fp);
		// Closing the stream brings `text` and `size` up to date, so the string can be built only
		// afterwards. The buffer then belongs to the caller, hence the free().
		fclose(fp);
		std::string s(text, size);
		free(text);
		return s;
	}
};

TEST_F(output_state, one_line_per_output_in_array_order)
{
	EXPECT_EQ(saved(), "audio_device_state:1:A\n"
	                   "audio_device_state:0:B\n"
	                   "audio_device_state:1:with: colon\n");
}

TEST_F(output_state, only_a_zero_changes_an_output)
{
	thread_log_capture log;
	struct case_ {
		const char *line;
		bool recognised;
		const char *after; // saved() afterwards
	};
	// The first row is recognised yet B stays off: a stored 1 does not switch an output on. A flag
	// other than 0 or 1, or a missing second colon, gets the line refused. In the last row the
	// name is everything after the second colon, its own colon included.
	const case_ cases[] = {
	        {"audio_device_state:1:B", true,
	         "audio_device_state:1:A\naudio_device_state:0:B\naudio_device_state:1:with: "
	         "colon\n"},
	        {"audio_device_state:2:A", false, nullptr},
	        {"audio_device_state:0A", false, nullptr},
	        {"audio_device_state:0", false, nullptr},
	        {"audio_device_state::A", false, nullptr},
	        {"audio_device_state:x:A", false, nullptr},
	        {"sw_volume: 0", false, nullptr},
	        {"audio_device_state:0:nobody", true, nullptr},
	        {"audio_device_state:0:A", true,
	         "audio_device_state:0:A\naudio_device_state:0:B\naudio_device_state:1:with: "
	         "colon\n"},
	        {"audio_device_state:0:with: colon", true,
	         "audio_device_state:0:A\naudio_device_state:0:B\naudio_device_state:0:with: "
	         "colon\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// A null `after` means the row must change nothing, so the state just before the call is
		// what to expect.
		const std::string before = saved();
		EXPECT_EQ(readAudioDevicesState(c.line), c.recognised);
		EXPECT_EQ(saved(), c.after != nullptr ? std::string(c.after) : before);
	}
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG, "Ignoring device state for 'nobody'"));
}

TEST_F(output_state, listing_names_every_output_with_its_flag)
{
	client_capture out;
	char name[] = "outputs";
	char *argv[] = {name, nullptr};
	EXPECT_EQ(handle_outputs(out.get(), 1, argv), COMMAND_RETURN_OK);
	EXPECT_EQ(out.take(), "outputid: 0\noutputname: A\noutputenabled: 1\n"
	                      "outputid: 1\noutputname: B\noutputenabled: 0\n"
	                      "outputid: 2\noutputname: with: colon\noutputenabled: 1\n");
}

TEST_F(output_state, enable_and_disable_commands_switch_by_index)
{
	struct case_ {
		command_handler_t handler;
		const char *cmd;
		const char *index;
		const char *reply; // "" when the handler succeeds
		const char *after;
	};
	// Index 3 is the first one past the three outputs. "1x" must be refused as a number, not read
	// as 1, which would switch B off again.
	const case_ cases[] = {
	        {handle_enableoutput, "enableoutput", "1", "",
	         "audio_device_state:1:A\naudio_device_state:1:B\naudio_device_state:1:with: "
	         "colon\n"},
	        {handle_disableoutput, "disableoutput", "0", "",
	         "audio_device_state:0:A\naudio_device_state:1:B\naudio_device_state:1:with: "
	         "colon\n"},
	        {handle_enableoutput, "enableoutput", "3",
	         "ACK [50@0] {enableoutput} No such audio output\n", nullptr},
	        {handle_disableoutput, "disableoutput", "7",
	         "ACK [50@0] {disableoutput} No such audio output\n", nullptr},
	        {handle_disableoutput, "disableoutput", "1x",
	         "ACK [2@0] {disableoutput} Integer expected: 1x\n", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.cmd) + " " + c.index);
		client_capture out;
		const command cmd = {c.cmd, 0, 1, 1, c.handler};
		ASSERT_TRUE(command_check_request(out.get(), cmd, 1));

		// argv needs writable characters, which the table's const strings do not offer; these
		// copies outlive the handler call.
		std::string name = c.cmd, index = c.index;
		char *argv[] = {name.data(), index.data(), nullptr};
		const std::string before = saved();
		EXPECT_EQ(c.handler(out.get(), 2, argv),
		          *c.reply == 0 ? COMMAND_RETURN_OK : COMMAND_RETURN_ERROR);
		EXPECT_EQ(out.take(), c.reply);
		EXPECT_EQ(saved(), c.after != nullptr ? std::string(c.after) : before);
	}
	// Masked, because other idle bits may be set as well.
	EXPECT_EQ(idle_get() & IDLE_OUTPUT, IDLE_OUTPUT);
}

} // namespace
} // namespace qlx::test
