// smp86xx_hdmi_test.cpp — the SiI9134 HDMI transmitter's audio set-up, as register
// accesses on the emulated chip's I2C bus.
#include "smp86xx_test_env.h"

namespace qlx {
namespace {

using smp86xx_hdmi = smp86xx_test;

// One register access: 'r' or 'w', register page (0 or 8), register, value.
struct access {
	char op;
	// Page 0 stands for the I2C device byte 0x72 and page 8 for 0x7A; hdmi_accesses does this
	// mapping.
	int page;
	int reg;
	int value;

	bool operator==(const access &) const = default;
};

// Lets a failed comparison print readable accesses. Values come out in decimal, so a write of 0x13
// to register 13 of page 0 reads "w 0:13=19".
std::ostream &operator<<(std::ostream &out, const access &a)
{
	return out << a.op << " " << a.page << ":" << a.reg << "=" << a.value;
}

// Two hex digits make one byte, so index 12 takes characters 24 and 25. An index past the end
// makes substr or stoul throw, which fails the test.
int byte_at(const std::string &hex, size_t index)
{
	return int(std::stoul(hex.substr(index * 2, 2), nullptr, 16));
}

// The I2C accesses in the trace; each must come right after the bus configuration
// naming its device.
std::vector<access> hdmi_accesses(const std::vector<trace_call> &calls)
{
	std::vector<access> list;
	// The value -1 means that no bus configuration is waiting for its access.
	int page = -1;
	for (const auto &c : calls) {
		// A call to another module between configuration and access drops the configuration, so
		// the access that follows fails the check below.
		if (c.field("module") != "0x1f") {
			page = -1;
			continue;
		}
		const std::string property = c.field("property");
		if (property == "6205") {
			const std::string in = c.field("in");
			// The device byte is copied from the payload into the expected words, so this line
			// pins the other fields and leaves the device to the next line.
			EXPECT_EQ(in, words({1, 0, 1, uint32_t(byte_at(in, 12)), 3, 100}));
			// An unknown device gives -2, which the EXPECT_GE below reports at its next access.
			page = byte_at(in, 12) == 0x72 ? 0 : byte_at(in, 12) == 0x7A ? 8 : -2;
			continue;
		}
		EXPECT_GE(page, 0) << "an access without the bus configuration before it";
		// A write carries register and value together in its input. A read names the register in
		// its input and finds the value in its output.
		if (property == "6147")
			list.push_back(
			        {'w', page, byte_at(c.field("in"), 0), byte_at(c.field("in"), 1)});
		else if (property == "6148")
			list.push_back(
			        {'r', page, byte_at(c.field("in"), 0), byte_at(c.field("out"), 0)});
		// Each access uses up its configuration, so two accesses in a row need two configurations.
		page = -1;
	}
	return list;
}

TEST_F(smp86xx_hdmi, stereo_setup_writes_the_registers_in_order)
{
	set("hdmi", "SII9134");
	ASSERT_EQ(open(48000, 16, 2), ""); // 48000 Hz takes the codes of unlisted rates
	// Register 13 of page 0 goes from 0x11 to 0x13 at the start and back to 0x11 at the end, and
	// register 20 of page 8 goes from 2 to 3 once the rest is written. Registers 128 to 137 form
	// one block whose bytes add up to 256 (132 + 1 + 10 + 112 + 1), so the low byte of their sum
	// is zero.
	const std::vector<access> expected = {
	        {'r', 0, 13, 0x11}, {'w', 0, 13, 0x13}, {'r', 0, 8, 0x01},  {'w', 8, 20, 2},
	        {'w', 8, 2, 1},     {'w', 8, 21, 0},    {'w', 8, 25, 9},    {'w', 8, 28, 0xE4},
	        {'w', 8, 29, 64},   {'w', 8, 30, 0},    {'w', 8, 31, 25},   {'w', 8, 32, 0x20},
	        {'w', 8, 33, 2},    {'w', 8, 34, 0xD2}, {'w', 8, 35, 16},   {'w', 8, 36, 2},
	        {'r', 8, 47, 0x05}, {'w', 8, 47, 0x05}, {'w', 0, 5, 2},     {'w', 0, 5, 0},
	        {'w', 8, 128, 132}, {'w', 8, 129, 1},   {'w', 8, 130, 10},  {'w', 8, 131, 112},
	        {'w', 8, 132, 1},   {'w', 8, 133, 0},   {'w', 8, 134, 0},   {'w', 8, 135, 0},
	        {'w', 8, 136, 0},   {'w', 8, 137, 0},   {'r', 8, 62, 0xF3}, {'w', 8, 62, 0x30},
	        {'w', 8, 20, 3},    {'r', 0, 13, 0x13}, {'w', 0, 13, 0x11},
	};
	EXPECT_EQ(hdmi_accesses(trace()), expected);
	// The set-up is the last thing open does.
	EXPECT_EQ(trace().back().field("property"), "6147");
	close();
	EXPECT_EQ(report(), "");
}

struct hdmi_case {
	const char *setting;
	uint32_t rate;
	uint8_t channels;
	// Expected in register 33 of page 8; second_code is expected in the high half of register 34.
	// In each case below the two add up to 15.
	int frequency_code;
	int second_code;
};

// Checks the registers' final values instead of the access order, and varies the letter case of
// the setting to show that it does not matter.
TEST_F(smp86xx_hdmi, rate_and_channel_codes)
{
	const hdmi_case cases[] = {
	        {"sii9134", 32000, 2, 3, 12},  {"SiI9134", 44100, 1, 0, 15},
	        {"sii9134", 88200, 2, 8, 7},   {"sii9134", 96000, 3, 10, 5},
	        {"sii9134", 176400, 2, 12, 3}, {"SII9134", 192000, 6, 14, 1},
	        {"sii9134", 22050, 4, 2, 13},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.setting << " " << c.rate << " Hz "
		                                << int(c.channels) << " channels");
		chip_env({});
		// Starts from empty settings, so that the last round's entry cannot stand in for this
		// one's.
		block = config_param{};
		set("hdmi", c.setting);
		ASSERT_EQ(open(c.rate, 16, c.channels), "");
		const bool multi = c.channels >= 3;
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 28), c.channels == 1 ? 0xE5 : 0xE4);
		// The channel count sits in the high half of the byte: 6 channels give 0x60.
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 32), (c.channels << 4) & 0xF0);
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 33), c.frequency_code);
		// For 32000 Hz the second code 12 gives 2 | 0xC0 = 0xC2.
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 34), 2 | (c.second_code << 4));
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 47), multi ? 0x07 : 0x05);
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 132), c.channels - 1);
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 135), multi ? 16 : 0);
		EXPECT_EQ(smp86xx_emu_hdmi_register(8, 20), 3);
		EXPECT_EQ(smp86xx_emu_hdmi_register(0, 13), 0x11);
		plugin->finish(data);
		data = nullptr;
		EXPECT_EQ(report(), "");
	}
}

// Register 8 of page 0 reads 0 here instead of 1, which ends the set-up after three accesses. The
// open itself still succeeds: sound set-up on the transmitter is not a condition for playing.
TEST_F(smp86xx_hdmi, tmds_off_stops_after_the_first_check)
{
	chip_env({{"QLX_EMU_TMDS", "0"}});
	set("hdmi", "sii9134");
	ASSERT_EQ(open(44100, 16, 2), "");
	const std::vector<access> expected = {
	        {'r', 0, 13, 0x11}, {'w', 0, 13, 0x13}, {'r', 0, 8, 0x00}};
	EXPECT_EQ(hdmi_accesses(trace()), expected);
	EXPECT_TRUE(logged("TMDS Off - aborting audio setup"));
	close();
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_hdmi, other_transmitters_are_left_alone)
{
	// "sii91345" shows that the whole name has to match, not just its beginning.
	for (const char *setting : {"sii9022", "", "sii91345"}) {
		SCOPED_TRACE(setting);
		chip_env({});
		block = config_param{};
		set("hdmi", setting);
		ASSERT_EQ(open(44100, 16, 2), "");
		EXPECT_TRUE(hdmi_accesses(trace()).empty());
		plugin->finish(data);
		data = nullptr;
	}
	// The last round leaves the hdmi setting out altogether.
	chip_env({});
	block = config_param{};
	ASSERT_EQ(open(44100, 16, 2), "");
	EXPECT_TRUE(hdmi_accesses(trace()).empty());
}

} // namespace
} // namespace qlx
