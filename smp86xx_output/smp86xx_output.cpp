// smp86xx_output.cpp — plays PCM on the SMP86xx chip's audio decoder: an STC, an audio
// engine and a decoder set up for raw PCM, and a ring buffer in chip DRAM, mapped into
// the process, that play() writes straight into.
#define G_LOG_DOMAIN "smp86xx_audio"
#include "smp86xx_output.h"

#include "core/conf.h"
#include "db/tag.h"
#include "sdk/smp86xx_rua.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/times.h>
#include <unistd.h>

// Supplied by another object loaded into the process (the emulated chip's library);
// weak, so that without one the plug-in still loads and the output has no hardware
// mixer.
extern "C" const qlx::mixer_plugin smp86xx_mixer __attribute__((weak));

namespace qlx {
namespace {

// Zeroed by init and filled by open. A zero, null or false member means that the resource is not
// held, and close relies on this to release just what an open that failed halfway had acquired.
struct smp86xx_data {
	RUA *rua;
	int32_t ticks_per_second;
	uint32_t stc;
	// Three times the STC instance number, so instance 2 gives 6. The decoder's open profile ends
	// with it, which ties the decoder to the STC that was opened.
	uint32_t stc_timer;
	uint32_t engine;
	uint32_t decoder;
	uint32_t dram;
	uint32_t line_count;
	uint32_t fifo_us;
	uint32_t fifo_size; // a power of two
	bool decoder_open;
	bool playing;
	// Nonzero from the allocation on, so close frees by this address. Whether a lock and a mapping
	// must be undone first is told by buffer_map.
	uint32_t buffer_addr;
	uint32_t buffer_size;
	uint8_t *buffer_map;
	uint32_t engine_mem_addr; // kept by the engine once given
	uint32_t engine_mem_size;
	// Both inside buffer_map. The chip advances the read offset, we the write offset.
	rua::fifo_descriptor *fifo;
	uint8_t *fifo_data;
	char *hdmi;
	gint64 drain_deadline; // while draining; 0 when not
};

// Records passed to the chip, byte for byte.
struct stc_profile {
	uint32_t words[9];
};
static_assert(sizeof(stc_profile) == 36);

struct stc_mode {
	uint32_t a, b;
	uint8_t zero[16];
};
static_assert(sizeof(stc_mode) == 24);

struct stc_time_info {
	uint32_t resolution;
	uint8_t pad[4];
	uint64_t time;
};
static_assert(sizeof(stc_time_info) == 16);

struct engine_serial_out {
	uint32_t mode;
	uint8_t flags[4];
};
static_assert(sizeof(engine_serial_out) == 8);

struct dram_area {
	uint32_t address;
	uint32_t size;
};
static_assert(sizeof(dram_area) == 8);

// Eleven words; the explicit pad bytes keep each single-byte member at the start of its own word.
// For 16-bit stereo the channel code is 1, bits is 16 and layout is 2.
struct pcm_params {
	uint32_t channel_code;
	uint32_t bits;
	uint32_t sample_rate;
	uint8_t byte0;
	uint8_t pad0[3];
	uint32_t zero0;
	uint32_t layout;
	uint8_t extra;
	uint8_t pad1[3];
	uint32_t zero1;
	uint8_t byte1;
	uint8_t pad2[3];
	uint32_t three;
	uint32_t zero2;
};
static_assert(sizeof(pcm_params) == 44);
static_assert(offsetof(pcm_params, layout) == 20);
static_assert(offsetof(pcm_params, byte1) == 32);

struct i2c_config {
	uint32_t a, b, c;
	uint8_t device;
	uint8_t pad[3];
	uint32_t d, e;
};
static_assert(sizeof(i2c_config) == 24);
static_assert(offsetof(i2c_config, device) == 12);

constexpr uint8_t hdmi_page0 = 0x72;
constexpr uint8_t hdmi_page8 = 0x7A;

constexpr uint32_t decoder_event_timeout_us = 2000000;
// Must stay well below the playing time of a full FIFO, or it would run empty during the sleep. At
// 44100 Hz 16-bit stereo, 50 ms is 8820 bytes out of a default FIFO of 131072.
constexpr unsigned fifo_full_sleep_us = 50000;

GQuark smp86xx_output_quark()
{
	return g_quark_from_static_string("smp86xx_output");
}

smp86xx_data &from_data(void *data)
{
	return *static_cast<smp86xx_data *>(data);
}

// Ticks since an arbitrary point, so that only differences mean anything. The unit is the one
// sysconf reports in init, not microseconds.
unsigned long ticks_now()
{
	struct tms buffer;
	return static_cast<unsigned long>(times(&buffer));
}

// The unsigned subtraction stays right when the tick counter wraps between the two readings. With
// 100 ticks per second, a start of 500 has passed its second at 600.
bool second_passed(const smp86xx_data &d, unsigned long start)
{
	return ticks_now() - start >= static_cast<unsigned long>(d.ticks_per_second);
}

// Repeated while the module is busy, for at most a second.
rua::status set_property(smp86xx_data &d, uint32_t module, uint32_t property, void *value,
                         uint32_t size)
{
	const unsigned long start = ticks_now();
	rua::status s;
	do {
		// Runs at least once, even if the second is already over. Only `pending` is repeated;
		// success and all other failures go back to the caller at once.
		s = RUASetProperty(d.rua, module, property, value, size, 0);
	} while (s == rua::pending && !second_passed(d, start));
	return s;
}

// A command still in progress is waited for as the decoder's event. Other failures are
// tried again for at most a second.
rua::status decoder_command(smp86xx_data &d, uint32_t command)
{
	const unsigned long start = ticks_now();
	for (;;) {
		const rua::status s = RUASetProperty(d.rua, d.decoder, rua::prop_decoder_command,
		                                     &command, sizeof(command), 0);
		if (s == rua::ok)
			return s;
		if (s == rua::pending || s == rua::pending_cmd) {
			// Mask 1 selects the decoder's event that marks the end of the command. The command is
			// not sent again: the result of this wait, a timeout after two seconds included,
			// becomes the result of the command.
			rua::event event = {d.decoder, 1};
			uint32_t index = 0;
			return RUAWaitForMultipleEvents(d.rua, &event, 1, decoder_event_timeout_us,
			                                &index);
		}
		if (second_passed(d, start))
			return s;
	}
}

// Has to come directly before each transfer, since the read and write properties carry only a
// register and name no device. hdmi_write and hdmi_read both do this, so callers can switch pages
// freely.
void i2c_select(smp86xx_data &d, uint8_t device)
{
	i2c_config config{};
	config.a = 1;
	config.b = 0;
	config.c = 1;
	config.device = device;
	config.d = 3;
	config.e = 100;
	RUASetProperty(d.rua, rua::module_i2c, rua::prop_i2c_config, &config, sizeof(config), 0);
}

void hdmi_write(smp86xx_data &d, uint8_t device, uint8_t reg, uint8_t value)
{
	i2c_select(d, device);
	uint8_t data[2] = {reg, value};
	RUASetProperty(d.rua, rua::module_i2c, rua::prop_i2c_write, data, sizeof(data), 0);
}

uint8_t hdmi_read(smp86xx_data &d, uint8_t device, uint8_t reg)
{
	i2c_select(d, device);
	// Starts at 0 because the status of the exchange is not looked at. A read that delivers
	// nothing then looks like a register of 0, which hdmi_setup takes as TMDS off.
	uint8_t value = 0;
	RUAExchangeProperty(d.rua, rua::module_i2c, rua::prop_i2c_read, &reg, sizeof(reg), &value,
	                    sizeof(value));
	return value;
}

struct hdmi_rate_codes {
	uint8_t frequency;
	uint8_t second;
};

// The two codes go into separate registers: `frequency` alone into 33, `second` into the upper
// half of 34. In each pair they add up to 15, as 0 and 15 for 44100 Hz. Rates not listed get the
// pair 2 and 13.
hdmi_rate_codes hdmi_codes(uint32_t sample_rate)
{
	switch (sample_rate) {
	case 32000:
		return {3, 12};
	case 44100:
		return {0, 15};
	case 88200:
		return {8, 7};
	case 96000:
		return {10, 5};
	case 176400:
		return {12, 3};
	case 192000:
		return {14, 1};
	default:
		return {2, 13};
	}
}

// Audio over HDMI through the SiI9134 transmitter.
void hdmi_setup(smp86xx_data &d, const audio_format &format)
{
	hdmi_write(d, hdmi_page0, 13, hdmi_read(d, hdmi_page0, 13) | 2);
	// Bit 0 of register 8 tells whether TMDS output is on. Without it no audio registers are
	// written, and open still succeeds because this function returns nothing.
	if ((hdmi_read(d, hdmi_page0, 8) & 1) == 0) {
		g_debug("TMDS Off - aborting audio setup");
		return;
	}

	const hdmi_rate_codes codes = hdmi_codes(format.sample_rate);
	const uint8_t word_length = 2;
	const unsigned channels = format.channels;

	hdmi_write(d, hdmi_page8, 20, 2);
	hdmi_write(d, hdmi_page8, 2, 1);
	hdmi_write(d, hdmi_page8, 21, 0);
	hdmi_write(d, hdmi_page8, 25, 9);
	hdmi_write(d, hdmi_page8, 28, channels == 1 ? 0xE5 : 0xE4);
	hdmi_write(d, hdmi_page8, 29, 64);
	hdmi_write(d, hdmi_page8, 30, 0);
	hdmi_write(d, hdmi_page8, 31, 25);
	// The channel count goes into the upper four bits: 2 channels give 0x20, 6 give 0x60.
	hdmi_write(d, hdmi_page8, 32, (channels << 4) & 0xF0);
	hdmi_write(d, hdmi_page8, 33, codes.frequency);
	// Word length below, second rate code above: 44100 Hz gives 2 | 15 << 4 = 0xF2, and the
	// default codes give 0xD2.
	hdmi_write(d, hdmi_page8, 34, word_length | (codes.second << 4));
	hdmi_write(d, hdmi_page8, 35, 16);
	hdmi_write(d, hdmi_page8, 36, word_length);
	const uint8_t layout = hdmi_read(d, hdmi_page8, 47);
	// Changes bit 1 alone and keeps the rest of the register as read: cleared for mono and stereo,
	// set from three channels up. Register 135 below makes the same split.
	hdmi_write(d, hdmi_page8, 47, channels < 3 ? layout & 0xFD : layout | 2);

	hdmi_write(d, hdmi_page0, 5, 2);
	hdmi_write(d, hdmi_page0, 5, 0);

	hdmi_write(d, hdmi_page8, 128, 132);
	hdmi_write(d, hdmi_page8, 129, 1);
	hdmi_write(d, hdmi_page8, 130, 10);
	hdmi_write(d, hdmi_page8, 131, 112);
	hdmi_write(d, hdmi_page8, 132, channels - 1);
	hdmi_write(d, hdmi_page8, 133, 0);
	hdmi_write(d, hdmi_page8, 134, 0);
	hdmi_write(d, hdmi_page8, 135, channels < 3 ? 0 : 16);
	hdmi_write(d, hdmi_page8, 136, 0);
	hdmi_write(d, hdmi_page8, 137, 0);
	hdmi_write(d, hdmi_page8, 62, hdmi_read(d, hdmi_page8, 62) & 0x30);
	hdmi_write(d, hdmi_page8, 20, 3);

	// Clears the bit that was set on entry and keeps the other bits of the register.
	hdmi_write(d, hdmi_page0, 13, hdmi_read(d, hdmi_page0, 13) & 0xFD);
}

struct channel_layout {
	uint32_t code;
	uint32_t layout;
	uint8_t extra;
};

// The table is indexed by channel count minus one and accepts 1 to 6: two channels give {1, 2, 0},
// six give {12, 35, 1}. On failure layout_r is left untouched, so callers must check the result
// before using it.
bool channel_layout_of(unsigned channels, channel_layout &layout_r)
{
	static constexpr channel_layout layouts[] = {
	        {0, 1, 0}, {1, 2, 0}, {7, 3, 0}, {10, 3, 1}, {9, 35, 0}, {12, 35, 1},
	};
	if (channels < 1 || channels > std::size(layouts))
		return false;
	layout_r = layouts[channels - 1];
	return true;
}

// Called by play() once data is in the FIFO, and again when the read offset is 0. Statuses are
// logged, not returned, and `playing` becomes true either way, so close will send both stops.
void start_playback(smp86xx_data &d)
{
	rua::status s = decoder_command(d, rua::decoder_cmd_play);
	g_debug("Playing audio decoder - %s", RMstatusToString(s));
	s = set_property(d, d.stc, rua::prop_stc_play, nullptr, 0);
	g_debug("Playing STC - %s", RMstatusToString(s));
	d.playing = true;
}

// Answers without touching the chip; whether a handle can be had shows only in open.
bool test_default_device()
{
	return true;
}

void *smp86xx_init(const audio_format *, const config_param *param, GError **)
{
	// Zeroed memory matters here: close may run before any open, through finish, and must find
	// nothing to release.
	auto *d = g_new0(smp86xx_data, 1);
	d->ticks_per_second = int32_t(sysconf(_SC_CLK_TCK));
	// Same value as rua::module_id(): the instance, cut to 8 bits, in the second byte and the
	// category in the lowest. Engine 1 gives 256 + 27 = 283.
	d->engine =
	        (config_get_block_unsigned(param, "engine", 0) & 0xFF) * 256 + rua::category_engine;
	d->decoder = (config_get_block_unsigned(param, "decoder", 0) & 0xFF) * 256 +
	             rua::category_decoder;
	d->dram = config_get_block_unsigned(param, "ramdac", 0);
	d->line_count = config_get_block_unsigned(param, "line_count", 3840);
	d->fifo_us = config_get_block_unsigned(param, "fifo_us", 500000);
	// A private copy, freed in finish. Without the setting g_strdup(nullptr) yields null, and open
	// then skips the HDMI setup.
	d->hdmi = g_strdup(config_get_block_string(param, "hdmi", nullptr));
	return d;
}

// One step of letting the chip play what is already in the FIFO: stopping at once
// cut off the last half second or so of the queue's last song. True while it still
// holds some. Bounded, in case the chip stalls: the FIFO holds less than twice
// "fifo_us" of audio.
bool smp86xx_drain_step(void *data)
{
	smp86xx_data &d = from_data(data);
	// Data that was never started would not drain, and after a failed open there may be no FIFO to
	// look at. Both cases end the drain at once.
	if (!d.playing || d.fifo == nullptr)
		return false;

	const gint64 now = g_get_monotonic_time();
	// The first step fixes the deadline and later steps keep it. With the default 500000 it is
	// 1000000 + 200000 microseconds, or 1.2 seconds from the first step.
	if (d.drain_deadline == 0)
		d.drain_deadline = now + 2 * gint64(d.fifo_us) + 200000;

	const std::atomic_ref<uint32_t> read_offset(d.fifo->read);
	const std::atomic_ref<uint32_t> write_offset(d.fifo->write);
	if (read_offset.load(std::memory_order_acquire) ==
	            write_offset.load(std::memory_order_acquire) ||
	    now >= d.drain_deadline) {
		// Cleared so that the next drain gets a deadline of its own.
		d.drain_deadline = 0;
		return false;
	}

	g_usleep(5000);
	return true;
}

// Releases in the reverse order of open: the decoder is stopped and closed before its DRAM is
// unmapped and freed, and the RUA handle goes last because every other call needs it. Each step
// clears its member, so a second close does nothing.
void smp86xx_close(void *data)
{
	smp86xx_data &d = from_data(data);
	rua::status s;

	// A cancel empties the FIFO first, so stop and seek do not wait here.
	while (smp86xx_drain_step(data)) {
	}

	if (d.playing) {
		s = set_property(d, d.stc, rua::prop_stc_stop, nullptr, 0);
		g_debug("Stopped STC - %s", RMstatusToString(s));
		s = decoder_command(d, rua::decoder_cmd_stop);
		g_debug("Stopped audio decoder - %s", RMstatusToString(s));
		d.playing = false;
	}

	if (d.decoder_open) {
		s = set_property(d, d.decoder, rua::prop_decoder_close, nullptr, 0);
		g_debug("Closed audio decoder - %s", RMstatusToString(s));
		d.decoder_open = false;
	}

	// Set only when both the lock and the mapping succeeded. If mapping fails, open undoes the
	// lock itself and this block is skipped. The two FIFO pointers lead into the mapping and must
	// go with it.
	if (d.buffer_map != nullptr) {
		RUAUnMap(d.rua, d.buffer_map, d.buffer_size);
		RUAUnLock(d.rua, d.buffer_addr, d.buffer_size);
		d.buffer_map = nullptr;
		d.fifo = nullptr;
		d.fifo_data = nullptr;
	}

	if (d.buffer_addr != 0) {
		RUAFree(d.rua, d.buffer_addr);
		g_debug("Free'd 0x%08lX bytes in uncached DRAM%d", (unsigned long)d.buffer_size,
		        int(d.dram));
		d.buffer_addr = 0;
		d.buffer_size = 0;
	}

	// Zero can't be a real STC id here: instances start at 1, so the smallest is 256 + 42 = 298.
	if (d.stc != 0) {
		s = set_property(d, d.stc, rua::prop_stc_close, nullptr, 0);
		g_debug("Closed STC - %s", RMstatusToString(s));
		d.stc = 0;
	}

	if (d.rua != nullptr) {
		RUADestroyInstance(d.rua);
		d.rua = nullptr;
	}
}

// Close comes first because it still uses the data; it does nothing if the output was closed
// before.
void smp86xx_finish(void *data)
{
	smp86xx_close(data);
	g_free(from_data(data).hdmi);
	g_free(data);
}

// Tries the instances in order and keeps the first that opens. With a count of 4 these are 1, 2
// and 3. The count stays 0 if the chip does not supply it, and then the result is false.
bool allocate_stc(smp86xx_data &d)
{
	uint32_t category = rua::category_stc;
	uint32_t count = 0;
	RUAExchangeProperty(d.rua, rua::category_enumerator, rua::prop_instance_count, &category,
	                    sizeof(category), &count, sizeof(count));

	// Instance 0 is never used.
	for (uint32_t i = 1; i < count; ++i) {
		// Each instance gets three timer numbers of its own, so instances never overlap: instance
		// 1 uses 3, 4 and 5, instance 2 uses 6, 7 and 8.
		stc_profile profile = {{0, 3 * i + 2, 90000, 3 * i + 1, 90000, 0, 3 * i, 90000, 0}};
		const uint32_t module = rua::module_id(i, rua::category_stc);
		// Sent directly and not through set_property(): an instance that can't be opened is passed
		// over at once instead of being retried for up to a second.
		if (RUASetProperty(d.rua, module, rua::prop_stc_open, &profile, sizeof(profile),
		                   0) == rua::ok) {
			d.stc = module;
			d.stc_timer = 3 * i;
			g_debug("Opened STC module instance %d\n", int(i));
			return true;
		}
	}
	return false;
}

// Memory the engine keeps for good; given only when it has none.
void provide_engine_memory(smp86xx_data &d)
{
	dram_area memory{};
	RUAGetProperty(d.rua, d.engine, rua::prop_engine_memory, &memory, sizeof(memory));
	// The engine already has memory, for instance from an earlier open. Giving it more would take
	// another block of DRAM each time, as close does not free this one.
	if (memory.address != 0)
		return;

	uint8_t query[8] = {};
	uint32_t size = 0;
	RUAExchangeProperty(d.rua, d.engine, rua::prop_engine_mem_required, query, sizeof(query),
	                    &size, sizeof(size));
	if (size == 0)
		return;

	const uint32_t address = RUAMalloc(d.rua, d.dram, rua::memory_uncached, size);
	if (address == 0)
		return;
	d.engine_mem_addr = address;
	d.engine_mem_size = size;
	memory = {address, size};
	set_property(d, d.engine, rua::prop_engine_memory, &memory, sizeof(memory));
	RUALock(d.rua, address, size);
}

// The next power of two above `bytes` (an exact power of two is doubled).
uint32_t fifo_size_for(uint64_t bytes)
{
	// Looks for the highest set bit and returns the next power. 88200 bytes (half a second of
	// 44100 Hz 16-bit stereo) has bit 16 on top and gives 131072. Zero gives 2. The caller must
	// keep `bytes` below 2^31, or the shift would leave 32 bits.
	int i;
	for (i = 31; i > 0; --i)
		if ((bytes & (uint64_t(1) << i)) != 0)
			break;
	return uint32_t(1) << (i + 1);
}

// Steps from the STC on: each failure leaves what it acquired for close.
bool open_acquired(smp86xx_data &d, const audio_format &format, const channel_layout &layout,
                   GError **error_r)
{
	const GQuark quark = smp86xx_output_quark();
	rua::status s;

	// Needs d.rua to be open. Nothing is released on the error paths below, apart from the lock
	// when mapping fails, because smp86xx_open() calls close on a false result.
	if (!allocate_stc(d)) {
		g_set_error(error_r, quark, 0, "Unable to allocate an available STC timer");
		return false;
	}

	stc_mode mode{};
	mode.a = 1;
	mode.b = 1;
	set_property(d, d.stc, rua::prop_stc_mode, &mode, sizeof(mode));
	stc_time_info time_info{};
	time_info.resolution = 90000;
	time_info.time = 0;
	set_property(d, d.stc, rua::prop_stc_time_info, &time_info, sizeof(time_info));

	uint32_t sample_rate = format.sample_rate;
	s = set_property(d, d.engine, rua::prop_engine_sample_rate, &sample_rate,
	                 sizeof(sample_rate));
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to set sampling frequency to %u Hz - %s",
		            format.sample_rate, RMstatusToString(s));
		return false;
	}
	uint32_t output_mode = 3;
	set_property(d, d.engine, rua::prop_engine_output_mode, &output_mode, sizeof(output_mode));
	engine_serial_out serial = {1, {1, 1, 1, 0}};
	set_property(d, d.engine, rua::prop_engine_serial_out, &serial, sizeof(serial));
	uint32_t clock_mode = 0;
	set_property(d, d.engine, rua::prop_engine_clock_mode, &clock_mode, sizeof(clock_mode));

	provide_engine_memory(d);

	// Computed in 64 bits so that the product with fifo_us does not wrap. At 192000 Hz, 16 bits
	// and 6 channels it is 2304000 bytes per second, and 1152000 bytes for the default half
	// second.
	const uint64_t bytes_per_second =
	        uint64_t(format.sample_rate) * (format.bits / 8) * format.channels;
	const uint64_t bytes = bytes_per_second * d.fifo_us / 1000000;
	// Larger would not fit the 32-bit size the chip takes.
	if (bytes >= uint64_t(1) << 31) {
		g_set_error(error_r, quark, 0, "FIFO of %llu bytes is too large",
		            (unsigned long long)bytes);
		return false;
	}
	d.fifo_size = fifo_size_for(bytes);
	g_debug("FIFO Size = %d bytes", int(d.fifo_size));

	// The decoder states how much DRAM it needs for this FIFO size; the second answer is the size
	// allocated. The first three words must match those of the open profile further down.
	uint32_t dram_query[4] = {12, d.line_count, d.fifo_size, 0};
	uint32_t dram_sizes[2] = {0, 0};
	RUAExchangeProperty(d.rua, d.decoder, rua::prop_decoder_dram_size, dram_query,
	                    sizeof(dram_query), dram_sizes, sizeof(dram_sizes));
	const uint32_t size = dram_sizes[1];

	const uint32_t address = RUAMalloc(d.rua, d.dram, rua::memory_uncached, size);
	if (address == 0) {
		g_set_error(error_r, quark, 0,
		            "Could not allocate 0x%08lX bytes in uncached DRAM%d",
		            (unsigned long)size, int(d.dram));
		return false;
	}
	g_debug("Allocated 0x%08lX bytes in uncached DRAM%d", (unsigned long)size, int(d.dram));
	// Recorded before the lock is tried, so that close frees the block if anything from here on
	// fails.
	d.buffer_addr = address;
	d.buffer_size = size;

	s = RUALock(d.rua, address, size);
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to lock-in audio fifo - %s",
		            RMstatusToString(s));
		return false;
	}
	d.buffer_map = RUAMap(d.rua, address, size);
	if (d.buffer_map == nullptr) {
		RUAUnLock(d.rua, address, size);
		g_set_error(error_r, quark, 0, "Unable to map audio fifo into virtual memory");
		return false;
	}

	// Repeats the sizes from the query, adds the area just allocated and ends with the timer of
	// the chosen STC. The area must therefore stay allocated until the decoder is closed.
	uint32_t profile[10] = {12, d.line_count,  d.fifo_size,   0, 0,
	                        0,  d.buffer_addr, d.buffer_size, 0, d.stc_timer};
	s = set_property(d, d.decoder, rua::prop_decoder_open, profile, sizeof(profile));
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to open audio decoder - %s",
		            RMstatusToString(s));
		return false;
	}
	d.decoder_open = true;

	// The decoder is taken out of its initialized state first, then given codec and PCM
	// parameters, and only then initialized again with them.
	s = decoder_command(d, rua::decoder_cmd_uninit);
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to uninit audio decoder - %s",
		            RMstatusToString(s));
		return false;
	}
	g_debug("Audio decoder reset");

	uint32_t codec = rua::codec_pcm;
	s = set_property(d, d.decoder, rua::prop_decoder_codec, &codec, sizeof(codec));
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to set audio codec to PCM - %s",
		            RMstatusToString(s));
		return false;
	}

	pcm_params params{};
	memset(&params, 0, sizeof(params));
	params.channel_code = layout.code;
	params.bits = format.bits;
	params.sample_rate = format.sample_rate;
	params.byte0 = 0;
	params.layout = layout.layout;
	params.extra = layout.extra;
	params.byte1 = 1;
	params.three = 3;
	s = set_property(d, d.decoder, rua::prop_decoder_pcm_params, &params, sizeof(params));
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to set PCM properties - %s",
		            RMstatusToString(s));
		return false;
	}

	s = decoder_command(d, rua::decoder_cmd_init);
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to initialize audio decoder - %s",
		            RMstatusToString(s));
		return false;
	}
	g_debug("Audio decoder initialized for PCM playback");

	// Both parts of the FIFO must lie inside the mapped area: anything else would make
	// play() write outside it.
	uint32_t fifo_address = 0;
	// Asked for after the init command. The answer is a chip address, not a pointer; it has to be
	// turned into an offset in the mapping before use.
	s = RUAGetProperty(d.rua, d.decoder, rua::prop_decoder_fifo, &fifo_address,
	                   sizeof(fifo_address));
	if (s != rua::ok) {
		g_set_error(error_r, quark, 0, "Unable to read the audio FIFO address - %s",
		            RMstatusToString(s));
		return false;
	}
	// The first test keeps the subtraction from going below zero, and the 64-bit sum can't wrap.
	// For an area of 0x2000 bytes at 0x1000, 16 bytes at 0x2FF0 just fit (0x1FF0 + 0x10), while 16
	// bytes at 0x2FF4 do not.
	const auto inside = [&d](uint32_t start, uint32_t length) {
		return start >= d.buffer_addr &&
		       uint64_t(start - d.buffer_addr) + length <= d.buffer_size;
	};
	// The descriptor's words are used through atomic_ref<uint32_t>, which needs them aligned,
	// hence the test for a multiple of 4.
	if (fifo_address % 4 != 0 || !inside(fifo_address, sizeof(rua::fifo_descriptor))) {
		g_set_error(error_r, quark, 0, "Audio FIFO outside the decoder's DRAM area");
		return false;
	}
	auto *fifo = reinterpret_cast<rua::fifo_descriptor *>(d.buffer_map +
	                                                      (fifo_address - d.buffer_addr));
	// Loaded once into a local, so that the value checked is the one the pointer is made from,
	// whatever happens to the shared memory in between.
	const uint32_t data_address =
	        std::atomic_ref<uint32_t>(fifo->data_address).load(std::memory_order_acquire);
	if (!inside(data_address, d.fifo_size)) {
		g_set_error(error_r, quark, 0, "Audio FIFO outside the decoder's DRAM area");
		return false;
	}
	// Set only after both checks. Until then the null pointer makes drain and cancel return early.
	d.fifo = fifo;
	d.fifo_data = d.buffer_map + (data_address - d.buffer_addr);

	if (d.hdmi != nullptr && g_ascii_strcasecmp(d.hdmi, "sii9134") == 0)
		hdmi_setup(d, format);
	return true;
}

// Channel count and sample size are settled before the chip is touched, so a bad channel count
// needs no cleanup. From the moment the handle is stored, any failure goes through close.
bool smp86xx_open(void *data, audio_format *format, GError **error_r)
{
	smp86xx_data &d = from_data(data);

	channel_layout layout;
	if (!channel_layout_of(format->channels, layout)) {
		g_set_error(error_r, smp86xx_output_quark(), 0, "Unsupported channel count %d",
		            int(format->channels));
		return false;
	}

	// Changes the caller's format: 24 bits, for example, becomes 16. The FIFO size and PCM
	// parameters below are worked out from the changed value, so the data passed to play() must
	// follow it too.
	if (format->bits != 8 && format->bits != 16)
		format->bits = 16;

	RUA *handle = nullptr;
	const rua::status s = RUACreateInstance(&handle, 0);
	if (s != rua::ok) {
		g_set_error(error_r, smp86xx_output_quark(), 0, "Unable to open RUA handle - %s",
		            RMstatusToString(s));
		return false;
	}
	d.rua = handle;

	if (!open_acquired(d, *format, layout, error_r)) {
		smp86xx_close(data);
		return false;
	}
	return true;
}

// Blocks until the whole chunk is in the FIFO, so the result is always `size`. Needs a successful
// open, since the FIFO pointers are used without a test.
size_t smp86xx_play(void *data, const void *chunk, size_t size, GError **)
{
	smp86xx_data &d = from_data(data);
	std::atomic_ref<uint32_t> read_offset(d.fifo->read);
	std::atomic_ref<uint32_t> write_offset(d.fifo->write);
	const auto *src = static_cast<const uint8_t *>(chunk);
	size_t remaining = size;
	uint32_t w = write_offset.load(std::memory_order_relaxed);
	// New data ends any drain under way, so the next one starts with a fresh deadline.
	d.drain_deadline = 0;

	while (remaining > 0) {
		const uint32_t r = read_offset.load(std::memory_order_acquire);
		// Equal offsets mean empty, so the FIFO never becomes completely full.
		uint32_t space;
		// Free bytes in one piece from w on, less one where w could catch up with r. In a FIFO of
		// 131072, r = 50000 and w = 100000 give 31072 up to the end; the next pass has w = 0 and
		// gets 49999. With r = 0 the piece at the end loses the byte instead, since w would wrap
		// onto r.
		if (r > w) {
			space = r - w - 1;
		} else {
			space = d.fifo_size - w;
			if (r == 0)
				space -= 1;
		}

		if (space == 0) {
			// The chip consumes nothing before it is told to play, so a full FIFO
			// that is not playing yet would never drain.
			if (!d.playing)
				start_playback(d);
			g_usleep(fifo_full_sleep_us);
			continue;
		}

		const uint32_t n = uint32_t(std::min<size_t>(remaining, space));
		memcpy(d.fifo_data + w, src, n);
		// The mask wraps only because fifo_size is a power of two: 100000 + 31072 gives 0. `space`
		// never reaches past the end, so the memcpy itself needs no split.
		w = (w + n) & (d.fifo_size - 1);
		src += n;
		remaining -= n;
		// Published at once: what is not visible to the chip can't make room.
		write_offset.store(w, std::memory_order_release);
	}

	// Covers a chunk that did not fill the FIFO, where the loop never started playback. A read
	// offset of 0 also occurs after cancel has reset it while `playing` stayed true; the play
	// command is then sent again.
	if (!d.playing || read_offset.load(std::memory_order_acquire) == 0)
		start_playback(d);
	return size;
}

// Equal offsets mean an empty FIFO, so what was queued is dropped and a following drain or close
// does not wait. The decoder is not stopped and `playing` keeps its value.
void smp86xx_cancel(void *data)
{
	smp86xx_data &d = from_data(data);
	if (d.fifo == nullptr)
		return;
	std::atomic_ref<uint32_t>(d.fifo->read).store(0, std::memory_order_release);
	std::atomic_ref<uint32_t>(d.fifo->write).store(0, std::memory_order_release);
}

// Returns string constants that must not be freed, or null for a type without a label, which the
// caller logs by number.
const char *tag_label(uint32_t type)
{
	switch (type) {
	case TAG_ITEM_ARTIST:
		return "Artist";
	case TAG_ITEM_ALBUM:
		return "Album";
	case TAG_ITEM_ALBUM_ARTIST:
		return "Album Artist";
	case TAG_ITEM_TITLE:
		return "Title";
	case TAG_ITEM_TRACK:
		return "Track";
	case TAG_ITEM_NAME:
		return "Name";
	case TAG_ITEM_GENRE:
		return "Genre";
	case TAG_ITEM_DATE:
		return "Date";
	case TAG_ITEM_COMPOSER:
		return "Composer";
	case TAG_ITEM_PERFORMER:
		return "Performer";
	case TAG_ITEM_COMMENT:
		return "Comment";
	case TAG_ITEM_DISC:
		return "Disc";
	default:
		return nullptr;
	}
}

// Only logs: the tag's time and the kind of each item, not its text. Nothing is sent to the chip.
void smp86xx_send_tag(void *, const struct tag *tag)
{
	for (uint32_t i = 0; i < tag->num_items; ++i) {
		const uint32_t type = tag->items[i]->type;
		if (const char *label = tag_label(type))
			g_debug("tag(+%ds): %s", int(tag->time), label);
		else
			g_debug("tag(+%ds): Unhandled %d", int(tag->time), int(type));
	}
}

// Looks only at the low byte of `active`, so 0x100 prints nothing. The caller starts and ends the
// va_list. Flushing each time makes the text appear at once even when stdout is a file or pipe.
void debug_print(int32_t active, const char *format, va_list ap)
{
	if ((active & 0xFF) == 0)
		return;
	vfprintf(stdout, format, ap);
	fflush(stdout);
}

} // namespace
} // namespace qlx

extern "C" {

// The table hands out the functions above by address. If no loaded object supplies the weak mixer
// symbol, its address is null and so is mixer_plugin.
const qlx::audio_output_plugin smp86xx = {
        .name = "smp86xx",
        .test_default_device = qlx::test_default_device,
        .init = qlx::smp86xx_init,
        .finish = qlx::smp86xx_finish,
        .open = qlx::smp86xx_open,
        .close = qlx::smp86xx_close,
        .send_tag = qlx::smp86xx_send_tag,
        .play = qlx::smp86xx_play,
        .cancel = qlx::smp86xx_cancel,
        .pause = nullptr,
        .mixer_plugin = &smp86xx_mixer,
};

// Lets a caller drain in steps of about 5 ms, repeating while the result is true, and do other
// work in between. Close would otherwise wait for the rest in one go.
bool smp86xx_drain(void *data)
{
	return qlx::smp86xx_drain_step(data);
}

void *RMMalloc(size_t size)
{
	return malloc(size);
}

void RMFree(void *ptr)
{
	free(ptr);
}

void *RMCalloc(size_t count, size_t size)
{
	return calloc(count, size);
}

// Only the low byte of `fill` counts: 0x1FF fills with 0xFF.
void *RMMemset(void *buffer, uint32_t fill, size_t length)
{
	return memset(buffer, int(fill & 0xFF), length);
}

void *RMMemcpy(void *dest, const void *src, size_t length)
{
	return memcpy(dest, src, length);
}

int32_t RMMemcmp(const void *a, const void *b, size_t length)
{
	return memcmp(a, b, length);
}

// The two unnamed parameters are accepted but not printed; only the formatted text is written.
void RMDBGLOG_implementation(int32_t active, const char *, int32_t, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	qlx::debug_print(active, format, ap);
	va_end(ap);
}

void RMDBGPRINT_implementation(int32_t active, const char *, int32_t, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	qlx::debug_print(active, format, ap);
	va_end(ap);
}

int32_t verbose_stderr = 1;
uint8_t manutest = 0;

} // extern "C"
