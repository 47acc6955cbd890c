// smp86xx_open_test.cpp — opening and closing the SMP86xx output against the emulated
// chip: the calls and payloads, the configuration, the FIFO size, and every failure.
#include "smp86xx_test_env.h"

namespace qlx {
namespace {

using smp86xx_open = smp86xx_test;

// The calls that give something back to the chip, by name.
std::vector<std::string> releases(const std::vector<trace_call> &calls)
{
	std::vector<std::string> names;
	for (const auto &c : calls) {
		const std::string property = c.field("property");
		if (c.call == "RUASetProperty" && property == "4156")
			names.push_back("decoder close");
		else if (c.call == "RUASetProperty" && property == "4298")
			names.push_back("STC close");
		else if (c.call == "RUAUnMap")
			names.push_back("unmap");
		else if (c.call == "RUAUnLock")
			names.push_back("unlock");
		else if (c.call == "RUAFree")
			names.push_back("free");
		else if (c.call == "RUADestroyInstance")
			names.push_back("destroy");
	}
	return names;
}

TEST_F(smp86xx_open, open_and_close_call_sequence_skips_busy_clocks)
{
	// Marks clocks 1 and 2 as taken, so the search has to go on to clock 3.
	chip_env({{"QLX_EMU_STC_BUSY", "1,2"}});
	ASSERT_EQ(open(44100, 16, 2), "");
	close();

	// The chip reports 4 clocks and the search starts at 1. Clock n has its number in the module's
	// second byte (0x32a for 3) and uses timers 3n + 2, 3n + 1 and 3n, so clock 3 gets 11, 10 and
	// 9. The decoder's memory is the 0x20000 byte FIFO plus 0x1000, and it starts where the
	// engine's 0x8000 bytes end. The 9 that ends the decoder's open payload is 3n again. Command 7
	// resets the decoder and command 6 initializes it, with codec and PCM parameters set in
	// between.
	const std::vector<std::string> expected = {
	        "RUACreateInstance chip=0 status=6",
	        "RUAExchangeProperty module=0x1 property=1 in=2a000000 out=04000000 status=6",
	        set_line(0x12a, 4295, words({0, 5, 90000, 4, 90000, 0, 3, 90000, 0}), rua::in_use),
	        set_line(0x22a, 4295, words({0, 8, 90000, 7, 90000, 0, 6, 90000, 0}), rua::in_use),
	        set_line(0x32a, 4295, words({0, 11, 90000, 10, 90000, 0, 9, 90000, 0})),
	        set_line(0x32a, 4308, words({1, 1, 0, 0, 0, 0})),
	        set_line(0x32a, 4304, words({90000, 0, 0, 0})),
	        set_line(0x1b, 4140, words({44100})),
	        set_line(0x1b, 4148, words({3})),
	        set_line(0x1b, 4147, words({1, 0x00010101})),
	        set_line(0x1b, 4146, words({0})),
	        "RUAGetProperty module=0x1b property=4587 out=" + words({0, 0}) + " status=6",
	        "RUAExchangeProperty module=0x1b property=4586 in=" + words({0, 0}) +
	                " out=" + words({0x8000}) + " status=6",
	        "RUAMalloc dram=0 type=57 size=0x8000 address=0x10000000",
	        set_line(0x1b, 4587, words({0x10000000, 0x8000})),
	        "RUALock address=0x10000000 size=0x8000 status=6",
	        "RUAExchangeProperty module=0x1c property=4152 in=" + words({12, 3840, 131072, 0}) +
	                " out=" + words({0, 0x21000}) + " status=6",
	        "RUAMalloc dram=0 type=57 size=0x21000 address=0x10008000",
	        "RUALock address=0x10008000 size=0x21000 status=6",
	        "RUAMap address=0x10008000 size=0x21000",
	        set_line(0x1c, 4153, words({12, 3840, 131072, 0, 0, 0, 0x10008000, 0x21000, 0, 9})),
	        set_line(0x1c, 4158, words({7})),
	        set_line(0x1c, 4160, words({5})),
	        set_line(0x1c, 4168, words({1, 16, 44100, 0, 0, 2, 0, 0, 1, 3, 0})),
	        set_line(0x1c, 4158, words({6})),
	        "RUAGetProperty module=0x1c property=4177 out=" + words({0x10008100}) + " status=6",
	        // close: the decoder was never told to play
	        set_line(0x1c, 4156, ""),
	        "RUAUnMap address=0x10008000 size=0x21000",
	        "RUAUnLock address=0x10008000 size=0x21000 status=6",
	        "RUAFree address=0x10008000",
	        set_line(0x32a, 4298, ""),
	        "RUADestroyInstance status=6",
	};
	// Whole lists are compared, so an additional call fails the test just like a missing or
	// misplaced one.
	EXPECT_EQ(trace_lines(), expected);

	const std::vector<std::string> expected_log = {
	        "Opened STC module instance 3\n",
	        "FIFO Size = 131072 bytes",
	        "Allocated 0x00021000 bytes in uncached DRAM0",
	        "Audio decoder reset",
	        "Audio decoder initialized for PCM playback",
	        "Closed audio decoder - Success",
	        "Free'd 0x00021000 bytes in uncached DRAM0",
	        "Closed STC - Success",
	};
	EXPECT_EQ(log, expected_log);
	// The engine keeps its memory; everything else went back.
	EXPECT_EQ(report(), "");
}

// Engine 1 shows up as module 0x11b, and 0x101 is cut to decoder 1, module 0x11c. A FIFO of 250000
// us at 44100 Hz stereo 16-bit needs 44100 bytes, so it becomes 65536, and with the additional
// 0x1000 the allocation is 0x11000.
TEST_F(smp86xx_open, configuration_selects_modules_dram_and_profile)
{
	set("engine", "1");
	set("decoder", "0x101"); // only the low 8 bits count
	set("ramdac", "1");
	set("line_count", "100");
	set("fifo_us", "250000");
	ASSERT_EQ(open(44100, 16, 2), "");
	close();

	const auto lines = trace_lines();
	// Looks for one complete line anywhere in the trace; the order is left to the call sequence
	// test.
	auto has = [&](const std::string &line) {
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	};
	EXPECT_TRUE(has(set_line(0x11b, 4140, words({44100}))));
	EXPECT_TRUE(has("RUAMalloc dram=1 type=57 size=0x8000 address=0x40000000"));
	EXPECT_TRUE(has("RUAExchangeProperty module=0x11c property=4152 in=" +
	                words({12, 100, 65536, 0}) + " out=" + words({0, 0x11000}) + " status=6"));
	EXPECT_TRUE(has("RUAMalloc dram=1 type=57 size=0x11000 address=0x40008000"));
	EXPECT_TRUE(has(set_line(0x11c, 4153,
	                         words({12, 100, 65536, 0, 0, 0, 0x40008000, 0x11000, 0, 3}))));
	EXPECT_TRUE(logged("Allocated 0x00011000 bytes in uncached DRAM1"));
	EXPECT_TRUE(logged("Free'd 0x00011000 bytes in uncached DRAM1"));
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_open, engine_memory_is_given_only_while_the_engine_has_none)
{
	// The first open finds the engine's address and size both zero, so it asks how much is needed
	// and allocates it. The second reads back what the first one gave and skips both steps.
	ASSERT_EQ(open(44100, 16, 2), "");
	close();
	ASSERT_EQ(open(48000, 16, 2), "");
	close();

	unsigned mallocs = 0, queries = 0, reads_with_memory = 0;
	for (const auto &c : trace()) {
		if (c.call == "RUAMalloc")
			++mallocs;
		if (c.call == "RUAExchangeProperty" && c.field("property") == "4586")
			++queries;
		// Counts reads that return the block given by the first open, which only the second open
		// can see.
		if (c.call == "RUAGetProperty" && c.field("property") == "4587" &&
		    c.field("out") == words({0x10000000, 0x8000}))
			++reads_with_memory;
	}
	EXPECT_EQ(mallocs, 3u); // the engine's once, the decoder's twice
	EXPECT_EQ(queries, 1u);
	EXPECT_EQ(reads_with_memory, 1u);
	EXPECT_EQ(report(), "");
}

// The first output uses decoder 1 and the second the default one, so the clock is what they would
// compete for.
TEST_F(smp86xx_open, two_outputs_take_different_clocks)
{
	set("decoder", "1");
	ASSERT_EQ(open(44100, 16, 2), "");
	// Takes the first instance out of the fixture, which leaves data free to hold the second.
	void *first = std::exchange(data, nullptr);
	block = config_param{};
	ASSERT_EQ(open(44100, 16, 2), "");

	EXPECT_TRUE(logged("Opened STC module instance 1\n"));
	EXPECT_TRUE(logged("Opened STC module instance 2\n"));
	// Finishes the first output while the second is still open; the second must then still close
	// properly, with nothing left over.
	plugin->finish(first);
	close();
	EXPECT_EQ(report(), "");
}

struct fifo_case {
	uint32_t rate;
	uint8_t bits;
	uint8_t channels;
	// Kept as text because it is passed on as a setting.
	const char *fifo_us;
	uint32_t fifo_size;
	// The sample size that open leaves in the format, which differs from the requested bits where
	// 24 or 32 was asked for.
	uint8_t opened_bits;
};

TEST_F(smp86xx_open, fifo_is_the_next_power_of_two_above_its_duration)
{
	// The duration is turned into bytes as rate * bytes per sample * channels * fifo_us / 1000000,
	// using the sample size actually opened. 44100 Hz mono asked for as 32-bit therefore counts
	// 44100 * 2 * 0.5 = 44100 bytes and gets 65536. The result is strictly above the duration,
	// which is why an exact 32768 doubles. In the last case 176400 bytes per second for 1 us come
	// to less than one byte.
	const fifo_case cases[] = {
	        {44100, 16, 2, "500000", 131072, 16}, // 88200 bytes
	        {48000, 16, 2, "500000", 131072, 16}, // 96000 bytes
	        {8000, 8, 1, "500000", 4096, 8},      // 4000 bytes
	        {32768, 8, 1, "1000000", 65536, 8},   // exactly 32768: doubled
	        {44100, 24, 2, "500000", 131072, 16}, // opened as 16-bit
	        {44100, 32, 1, "500000", 65536, 16},
	        {44100, 16, 2, "1", 2, 16}, // nothing below bit 1: the smallest FIFO
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.rate << ":" << int(c.bits) << ":"
		                                << int(c.channels) << " fifo_us " << c.fifo_us);
		chip_env({});
		// Without this, a "FIFO Size" line from an earlier round with the same size would satisfy
		// the check below.
		log.clear();
		block = config_param{};
		set("fifo_us", c.fifo_us);
		// A named variable, since open writes the accepted format back and the checks below read
		// it.
		audio_format format{c.rate, c.bits, c.channels, false};
		ASSERT_EQ(open(format), "");
		EXPECT_EQ(format.bits, c.opened_bits);
		EXPECT_EQ(format.sample_rate, c.rate);
		EXPECT_EQ(format.channels, c.channels);
		EXPECT_TRUE(logged("FIFO Size = " + std::to_string(c.fifo_size) + " bytes"));
		// Stays false when the size query is not made at all, so a missing call fails too.
		bool queried = false;
		for (const auto &t : trace())
			if (t.field("property") == "4152")
				queried = t.field("in") == words({12, 3840, c.fifo_size, 0});
		EXPECT_TRUE(queried);
		plugin->finish(data);
		data = nullptr;
		EXPECT_EQ(report(), "");
	}
}

TEST_F(smp86xx_open, fifo_too_large_for_the_chip_fails)
{
	set("fifo_us", "4000000000");
	// 192000 Hz * 2 bytes * 6 channels is 2304000 bytes per second, and 4000 seconds of it make
	// 9216000000 bytes, more than 32 bits can hold. The calculation itself therefore needs 64
	// bits, or a wrapped and harmless-looking size would pass.
	EXPECT_EQ(open(192000, 16, 6), "FIFO of 9216000000 bytes is too large");
	// The size is worked out after the clock is opened and before the decoder's memory is
	// allocated, so clock and handle are what has to go back.
	EXPECT_EQ(releases(trace()), (std::vector<std::string>{"STC close", "destroy"}));
	EXPECT_EQ(report(), "");
}

struct layout_case {
	uint8_t channels;
	// The three values are words 0, 5 and 6 of the payload of property 4168.
	uint32_t code;
	uint32_t layout;
	uint32_t extra;
};

TEST_F(smp86xx_open, pcm_parameters_follow_the_channel_count)
{
	// Four channels share their layout with three, and six with five; the extra word of 1 tells
	// them apart.
	const layout_case cases[] = {
	        {1, 0, 1, 0},  {2, 1, 2, 0},  {3, 7, 3, 0},
	        {4, 10, 3, 1}, {5, 9, 35, 0}, {6, 12, 35, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << int(c.channels) << " channels");
		chip_env({});
		// Uses 8-bit samples, so word 1 of the payload must follow the format and not be a fixed
		// 16.
		ASSERT_EQ(open(48000, 8, c.channels), "");
		// Stays empty if the property is not set, which the comparison then reports.
		std::string params;
		for (const auto &t : trace())
			if (t.field("property") == "4168")
				params = t.field("in");
		EXPECT_EQ(params, words({c.code, 8, 48000, 0, 0, c.layout, c.extra, 0, 1, 3, 0}));
		plugin->finish(data);
		data = nullptr;
		EXPECT_EQ(report(), "");
	}
}

TEST_F(smp86xx_open, unsupported_channel_count_acquires_nothing)
{
	// The channel count is checked before the chip's handle is created, hence the empty trace. The
	// refusal leaves nothing behind that would stop a later open with two channels.
	EXPECT_EQ(open(44100, 16, 7), "Unsupported channel count 7");
	EXPECT_TRUE(trace().empty());
	EXPECT_EQ(open(44100, 16, 2), "");
}

struct failure_case {
	// An entry names the call, with the property and first payload word after slashes where
	// needed. "@1" lets one matching call pass first, "#1" limits the failure to one call, and the
	// number after "=" is what the call returns. Without "#" the failure lasts.
	const char *fail; // QLX_EMU_FAIL
	const char *message;
	std::vector<std::string> released;
	bool reopens; // the failure was a one-off, so a second open succeeds
};

// The lists below grow at the front, because resources are released in the reverse order of being
// acquired. The longest one matches what a normal close does.
const std::vector<std::string> after_rua = {"destroy"};
const std::vector<std::string> after_stc = {"STC close", "destroy"};
const std::vector<std::string> after_alloc = {"free", "STC close", "destroy"};
const std::vector<std::string> after_lock = {"unlock", "free", "STC close", "destroy"};
const std::vector<std::string> after_map = {"unmap", "unlock", "free", "STC close", "destroy"};
const std::vector<std::string> after_decoder = {"decoder close", "unmap",     "unlock",
                                                "free",          "STC close", "destroy"};

TEST_F(smp86xx_open, every_failure_releases_exactly_what_was_acquired)
{
	// The cases follow the order of the steps in open, so each list of releases is at least as
	// long as the one before until the lasting failures at the end. Where a decoder command is
	// answered as pending, open waits for its completion, and the status of the wait decides the
	// message: 7 followed by 13 is reported as a timeout, not as pending.
	const failure_case cases[] = {
	        {"RUACreateInstance#1=9", "Unable to open RUA handle - Error", {}, true},
	        {"RUAExchangeProperty/1#1=9", "Unable to allocate an available STC timer",
	         after_rua, true},
	        {"RUASetProperty/4140#1=9", "Unable to set sampling frequency to 44100 Hz - Error",
	         after_stc, true},
	        // The first allocation is the engine's, which it keeps.
	        {"RUAMalloc@1#1=0", "Could not allocate 0x00021000 bytes in uncached DRAM0",
	         after_stc, true},
	        {"RUALock@1#1=12", "Unable to lock-in audio fifo - Not enough memory", after_alloc,
	         true},
	        {"RUAMap#1=0", "Unable to map audio fifo into virtual memory", after_lock, true},
	        {"RUASetProperty/4153#1=9", "Unable to open audio decoder - Error", after_map,
	         true},
	        {"RUASetProperty/4158/7#1=7,RUAWaitForMultipleEvents#1=13",
	         "Unable to uninit audio decoder - Timeout", after_decoder, true},
	        {"RUASetProperty/4160#1=14", "Unable to set audio codec to PCM - Not supported",
	         after_decoder, true},
	        {"RUASetProperty/4168#1=10", "Unable to set PCM properties - Invalid parameter",
	         after_decoder, true},
	        {"RUASetProperty/4158/6#1=152,RUAWaitForMultipleEvents#1=9",
	         "Unable to initialize audio decoder - Error", after_decoder, true},
	        {"RUAGetProperty/4177#1=9", "Unable to read the audio FIFO address - Error",
	         after_decoder, true},
	        // Busy for longer than the one second the retries allow.
	        {"RUASetProperty/4153=7", "Unable to open audio decoder - Pending", after_map,
	         false},
	        {"RUASetProperty/4158/7=9", "Unable to uninit audio decoder - Error", after_decoder,
	         false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		SCOPED_TRACE(c.fail);
		chip_env({{"QLX_EMU_FAIL", c.fail}});
		ASSERT_EQ(open(44100, 16, 2), c.message);
		const auto calls = trace();
		EXPECT_EQ(releases(calls), c.released);
		// Nothing is touched after the handle is given back.
		if (!c.released.empty()) {
			// Skipped for a failed RUACreateInstance, where there is no handle to destroy.
			EXPECT_EQ(calls.back().call, "RUADestroyInstance");
		}
		EXPECT_EQ(report(), "");

		if (c.reopens) {
			// Opens the same instance again, which shows that the failed attempt left its state
			// fit for use. The failure is used up by now, so this attempt meets none.
			EXPECT_EQ(open(44100, 16, 2), "");
			close();
			EXPECT_EQ(report(), "");
		}
		// Finishing also has to work on an instance whose last open failed.
		plugin->finish(data);
		data = nullptr;
	}
}

TEST_F(smp86xx_open, no_free_clock_fails)
{
	// The last two pairs have no busy clock, yet a count of 1 still fails: clock 0 is not handed
	// out, so at least two clocks are needed.
	for (const auto &[busy, count] : {std::pair{"1,2,3", "4"}, {"", "1"}, {"", "0"}}) {
		SCOPED_TRACE(testing::Message() << count << " clocks, busy: " << busy);
		chip_env({{"QLX_EMU_STC_BUSY", busy}, {"QLX_EMU_STC_COUNT", count}});
		ASSERT_EQ(open(44100, 16, 2), "Unable to allocate an available STC timer");
		EXPECT_EQ(releases(trace()), after_rua);
		EXPECT_EQ(report(), "");
	}
}

TEST_F(smp86xx_open, busy_calls_are_repeated)
{
	// Sets up three kinds of trouble in one open: five pending answers to the decoder's open,
	// three errors for command 7, and one pending answer to command 6.
	chip_env({{"QLX_EMU_FAIL", "RUASetProperty/4153#5=7,RUASetProperty/4158/7#3=9,"
	                           "RUASetProperty/4158/6#1=152"}});
	ASSERT_EQ(open(44100, 16, 2), "");
	const auto lines = trace_lines();
	auto has = [&](const std::string &line) {
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	};
	// Ends in 3 and not 9 as in the call sequence test, because clock 1 is free here.
	const std::string profile = words({12, 3840, 131072, 0, 0, 0, 0x10008000, 0x21000, 0, 3});
	// Repeated equal calls appear as one trace line with a count, so "x5" stands for the five
	// refused attempts and the next line for the sixth, which succeeds.
	EXPECT_TRUE(has(set_line(0x1c, 4153, profile, rua::pending) + " x5"));
	EXPECT_TRUE(has(set_line(0x1c, 4153, profile)));
	// A decoder command that fails is sent again; one that is pending is waited for.
	EXPECT_TRUE(has(set_line(0x1c, 4158, words({7}), rua::error) + " x3"));
	EXPECT_TRUE(has(set_line(0x1c, 4158, words({7}))));
	// No count follows, so the command was answered as pending once; open then waits for the
	// decoder's event instead of sending it again.
	EXPECT_TRUE(has(set_line(0x1c, 4158, words({6}), rua::pending_cmd)));
	EXPECT_TRUE(has("RUAWaitForMultipleEvents events=0x1c:1 timeout=2000000 status=6"));
	close();
	EXPECT_EQ(report(), "");
}

// Leaves out close on purpose: finish alone must give back what open acquired.
TEST_F(smp86xx_open, finish_closes_an_open_instance)
{
	ASSERT_EQ(open(44100, 16, 2), "");
	plugin->finish(data);
	data = nullptr;
	EXPECT_EQ(report(), "");
}

} // namespace
} // namespace qlx
