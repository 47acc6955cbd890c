// emu_chip.cpp — the emulated SMP86xx chip behind the RUA calls: handles, DRAM, the STCs,
// audio engines and decoders (whose FIFOs a thread per playing decoder consumes), and
// the HDMI transmitter on the I2C bus. It checks how it is used, so tests see misuse
// and leaks in smp86xx_emu_report().
#define G_LOG_DOMAIN "smp86xx_emu"
#include "smp86xx_emu.h"
#include "smp86xx_rua.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A handle is only an identity; the chip keeps the state.
struct RUA {
	uint32_t chip;
};

namespace {

using qlx::rua::status;
namespace rua = qlx::rua;

// Index range of the dram argument of RUAMalloc. Each controller has its own base address and its
// own allocation cursor.
constexpr uint32_t dram_controllers = 2;
constexpr uint32_t dram_base[dram_controllers] = {0x10000000, 0x40000000};
// 64 MiB per controller, so the first one spans 0x10000000 to 0x13FFFFFF and cannot run into the
// second one's range at 0x40000000.
constexpr uint32_t dram_capacity = 0x04000000;
constexpr uint32_t engine_count = 2;
constexpr uint32_t decoder_count = 2;
// The STC array is allocated at this size whatever stc_count says, so loops and configured indexes
// are bounded by this constant and not by stc_count.
constexpr uint32_t max_stc_count = 64;

// Where the decoder puts its FIFO inside the DRAM area it is given.
constexpr uint32_t fifo_descriptor_offset = 0x100;
// The ring starts one 4 KiB page into the area. The descriptor sits in that first page, so
// decoder_area_size() has to add this offset to the room for the data.
constexpr uint32_t fifo_data_offset = 0x1000;

constexpr uint8_t hdmi_page0_device = 0x72;
constexpr uint8_t hdmi_page8_device = 0x7A;

// One injected failure, parsed by parse_rule() and applied by injected(). An optional left empty
// matches anything.
struct fail_rule {
	std::string call;
	std::optional<uint32_t> property;
	std::optional<uint32_t> value;
	// Matching calls let through before the rule starts to fail them.
	unsigned skip = 0;
	// How many calls fail after the skipped ones; empty means every later match fails.
	std::optional<unsigned> count;
	status result = rua::error;
};

// One RUAMalloc allocation. Emulated addresses are mere numbers; the bytes live in host memory,
// and a pointer is obtained by adding the offset from address to memory.get().
struct dram_block {
	uint32_t address = 0;
	uint32_t size = 0;
	uint32_t dram = 0;
	std::unique_ptr<uint8_t[]> memory;
	RUA *owner = nullptr;
	// Locks and maps are counts, so they nest. RUAFree refuses the block until both are back at 0.
	unsigned locks = 0;
	unsigned maps = 0;
	bool engine = false; // handed to an audio engine, which keeps it
};

// The atomic member makes this type neither copyable nor movable, which is why power_on() replaces
// the whole array instead of assigning elements.
struct stc_state {
	// Set from QLX_EMU_STC_BUSY. Opening such an STC gives in_use, as if some other client held
	// it.
	bool taken_elsewhere = false;
	RUA *owner = nullptr;
	// Atomic because the consumer thread polls it without holding the chip mutex.
	std::atomic<bool> playing{false};
};

struct engine_state {
	uint32_t sample_rate = 0;
	uint32_t memory_address = 0;
	uint32_t memory_size = 0;
};

// The usual path is closed, opened, uninitialised (where the codec is set), stopped after init,
// then playing. Stop leads back to stopped, uninit is accepted in every open mode, and close is
// possible from each of them.
enum class decoder_mode { closed, opened, uninitialised, stopped, playing };

// While the mode is not closed, owner, descriptor and data are all set; closing clears them
// together. The consumer reads several of these fields without the chip mutex, so they must not
// change while it runs.
struct decoder_state {
	RUA *owner = nullptr;
	decoder_mode mode = decoder_mode::closed;
	uint32_t codec = 0;
	bool pcm_set = false;
	uint32_t bytes_per_second = 0;
	uint32_t area_address = 0;
	uint32_t area_size = 0;
	uint32_t fifo_size = 0;
	// Index of the STC, not the timer number given at open; the timer number is three times this.
	uint32_t stc = 0;
	// Points into the host memory of a dram_block. It stays valid because RUAFree refuses a block
	// that holds the area of an open decoder.
	rua::fifo_descriptor *descriptor = nullptr;
	uint8_t *data = nullptr;
	uint32_t gain = rua::decoder_gain_unity;
	// Bits waiting to be collected by RUAWaitForMultipleEvents, which clears only those it was
	// asked for.
	uint32_t events = 0;

	// Must be joined before it is assigned again or destroyed, since std::thread terminates the
	// process when a joinable thread is overwritten. stop_consumer() does that.
	std::thread consumer;
	std::atomic<bool> run{false};
	// No 64-bit atomics on the 32-bit target without libatomic.
	std::mutex consumed_mutex; // guards consumed
	uint64_t consumed = 0;
};

// Two register pages that answer at different I2C addresses. device holds the address chosen by
// the last configuration, and it is shared by all handles.
struct hdmi_state {
	uint32_t device = 0;
	uint8_t page0[256] = {};
	uint8_t page8[256] = {};
};

// Merges identical consecutive lines: a retry loop spinning for a second would
// otherwise write a line per attempt.
class trace_writer {
public:
	// Closes the previous file first, so that its pending line still lands there. A null or empty
	// path leaves tracing off.
	void open(const char *path)
	{
		std::lock_guard lock(mutex);
		close_locked();
		if (path != nullptr && *path != 0) {
			file = fopen(path, "w");
			if (file == nullptr)
				g_warning("Cannot write the trace file \"%s\": %s", path,
				          g_strerror(errno));
		}
	}

	bool enabled() const { return file != nullptr; }

	// Holds the newest line back until a different one arrives or someone flushes. For A, A, A, B
	// the file gets "A x3" when B comes in, and B itself stays pending.
	void write(std::string line)
	{
		std::lock_guard lock(mutex);
		if (file == nullptr)
			return;
		if (count > 0 && line == pending) {
			++count;
			return;
		}
		flush_locked();
		pending = std::move(line);
		count = 1;
	}

	// Ends the current run: an identical line written afterwards starts a new entry with its own
	// count.
	void flush()
	{
		std::lock_guard lock(mutex);
		flush_locked();
	}

private:
	// The caller holds the mutex. Resetting count to 0 marks the pending text as already written,
	// so a second flush adds nothing.
	void flush_locked()
	{
		if (file == nullptr || count == 0)
			return;
		if (count > 1)
			fprintf(file, "%s x%u\n", pending.c_str(), count);
		else
			fprintf(file, "%s\n", pending.c_str());
		fflush(file);
		count = 0;
	}

	void close_locked()
	{
		flush_locked();
		if (file != nullptr)
			fclose(file);
		file = nullptr;
	}

	std::mutex mutex; // guards everything below
	FILE *file = nullptr;
	std::string pending;
	unsigned count = 0;
};

// Receives the raw bytes taken from the FIFOs. Consumers of both decoders share the one file, so
// simultaneous playback interleaves their chunks.
class capture_writer {
public:
	void open(const char *path)
	{
		std::lock_guard lock(mutex);
		if (file != nullptr)
			fclose(file);
		file = nullptr;
		if (path != nullptr && *path != 0) {
			file = fopen(path, "wb");
			if (file == nullptr)
				g_warning("Cannot write the capture file \"%s\": %s", path,
				          g_strerror(errno));
		}
	}

	// Flushed per chunk so that a test can read the file while the process is still running.
	void write(const uint8_t *data, size_t size)
	{
		std::lock_guard lock(mutex);
		if (file == nullptr || size == 0)
			return;
		fwrite(data, 1, size, file);
		fflush(file);
	}

private:
	std::mutex mutex; // guards file
	FILE *file = nullptr;
};

struct chip_state {
	// Consumer threads must never take this mutex: stop_consumer() joins them while its caller
	// holds it, and the two would wait for each other forever.
	std::mutex mutex; // guards everything but the writers and the atomics
	// Used together with mutex; notified whenever a decoder event bit is set.
	std::condition_variable event_cond;
	bool initialised = false;

	// configuration
	bool fast = false;
	uint32_t stc_count = 4;
	uint32_t engine_memory = 0x8000;
	std::string report_path;
	std::vector<fail_rule> rules;
	// Matches seen so far by the rule at the same index in rules; the two vectors must keep the
	// same length.
	std::vector<unsigned> rule_hits;

	std::vector<std::unique_ptr<RUA>> handles;
	std::vector<std::unique_ptr<RUA>> destroyed; // kept so that no address is reused
	// Keyed by start address. find_block() relies on the ordering, and erasing one entry leaves
	// references to the others valid.
	std::map<uint32_t, dram_block> blocks;
	// Next unallocated address per controller. It only grows until the next power-on, so freeing a
	// block gives no room back.
	uint32_t next_address[dram_controllers] = {};
	std::unique_ptr<stc_state[]> stcs;
	engine_state engines[engine_count];
	decoder_state decoders[decoder_count];
	hdmi_state hdmi;
	// One line per detected misuse, appended by fault() and printed at the end of the report.
	// Power-on empties it.
	std::vector<std::string> faults;

	// While true, consumers leave the FIFOs untouched even though their STC is playing.
	std::atomic<bool> hold{false};
	trace_writer trace;
	capture_writer capture;
};

chip_state &chip()
{
	// Never destroyed: consumer threads and exit handlers may still use it.
	static chip_state *const state = new chip_state;
	return *state;
}

// Bytes are printed in memory order, so on a little-endian host the word 48000 (0xBB80) appears as
// "80bb0000". Null data gives an empty string whatever the size.
std::string hex(const void *data, uint32_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	const auto *p = static_cast<const uint8_t *>(data);
	for (uint32_t i = 0; data != nullptr && i < size; ++i) {
		text += digits[p[i] >> 4];
		text += digits[p[i] & 0xF];
	}
	return text;
}

// Declared separately because GCC does not accept the attribute in this position on a function
// definition. With it, the compiler checks arguments against the format.
std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

std::string format(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *text = g_strdup_vprintf(fmt, ap);
	va_end(ap);
	std::string result(text);
	g_free(text);
	return result;
}

// Reads the 32-bit word at a word index, through memcpy because a payload need not be aligned.
// Null data or an index past the end reads as 0: with 24 bytes, index 5 is the last real word.
// Check the size first where 0 and absent must differ.
uint32_t word(const void *data, uint32_t size, unsigned index)
{
	uint32_t value = 0;
	if (data != nullptr && (index + 1) * 4 <= size)
		memcpy(&value, static_cast<const uint8_t *>(data) + index * 4, 4);
	return value;
}

// Counterpart of word(): a write that would not fit entirely within size is dropped without
// notice.
void put_word(void *data, uint32_t size, unsigned index, uint32_t value)
{
	if (data != nullptr && (index + 1) * 4 <= size)
		memcpy(static_cast<uint8_t *>(data) + index * 4, &value, 4);
}

// The caller holds the chip mutex. This only logs and records the misuse; the status the client
// sees is up to the caller.
void fault(chip_state &c, std::string text)
{
	g_warning("%s", text.c_str());
	c.faults.push_back(std::move(text));
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. p moves past the number only on
// success, so the caller can go on parsing from there. Values above 32 bits are refused, which
// also catches "-1", as strtoull wraps it to a huge number.
bool parse_number(const char *&p, uint32_t &value_r)
{
	char *end;
	errno = 0;
	const unsigned long long value = strtoull(p, &end, 0);
	if (end == p || errno != 0 || value > UINT32_MAX)
		return false;
	value_r = uint32_t(value);
	p = end;
	return true;
}

// Form: call[/property[/value]][@skip][#count]=status, with the optional parts in exactly this
// order. "RUASetProperty/5/1@2#3=4" concerns property 5 with a first payload word of 1, lets two
// such calls through, then answers three with status 4. A value cannot be given without a
// property.
std::optional<fail_rule> parse_rule(const char *text)
{
	fail_rule rule;
	const char *p = text;
	while (*p != 0 && strchr("/@#=", *p) == nullptr)
		rule.call += *p++;
	uint32_t n;
	if (*p == '/') {
		++p;
		if (!parse_number(p, n))
			return std::nullopt;
		rule.property = n;
		if (*p == '/') {
			++p;
			if (!parse_number(p, n))
				return std::nullopt;
			rule.value = n;
		}
	}
	if (*p == '@') {
		++p;
		if (!parse_number(p, n))
			return std::nullopt;
		rule.skip = n;
	}
	if (*p == '#') {
		++p;
		if (!parse_number(p, n))
			return std::nullopt;
		rule.count = n;
	}
	// At the end of the text p still steps past the terminator, but the short circuit stops before
	// it is read again. Anything left after the status makes the rule invalid.
	if (*p++ != '=' || !parse_number(p, n) || *p != 0 || rule.call.empty())
		return std::nullopt;
	rule.result = status(n);
	return rule;
}

// The thread notices run at its next wake-up, normally within about 5 ms, so callers block that
// long at most in the ordinary case. Once this returns, nothing touches the FIFO from the chip
// side. Without a running thread it does nothing.
void stop_consumer(decoder_state &d)
{
	d.run = false;
	if (d.consumer.joinable())
		d.consumer.join();
}

void write_report(chip_state &c, std::string &text);

// Registered with atexit by the first power-on. The pending trace line is flushed too, or it would
// be lost. The report file is created even when there is nothing to report, so an empty file means
// no leaks and no misuse.
void report_at_exit()
{
	chip_state &c = chip();
	c.trace.flush();
	std::string text;
	std::string path;
	{
		// Text and path are gathered under the mutex; the file is written after it is released.
		std::lock_guard lock(c.mutex);
		write_report(c, text);
		path = c.report_path;
	}
	if (path.empty())
		return;
	FILE *file = fopen(path.c_str(), "w");
	if (file == nullptr)
		return;
	fputs(text.c_str(), file);
	fclose(file);
}

// Power-on state from the environment; the caller holds the mutex and has stopped
// every consumer.
void power_on(chip_state &c)
{
	// Only the first power-on registers the handler, since smp86xx_emu_reset() comes through here
	// again and the report would otherwise be written several times.
	if (!c.initialised)
		atexit(report_at_exit);
	c.initialised = true;

	// Only the exact text "1" turns fast mode on; g_strcmp0 copes with an unset variable.
	c.fast = g_strcmp0(g_getenv("QLX_EMU_FAST"), "1") == 0;
	c.stc_count = 4;
	// Clamped to the size of the STC array. Text that is not a number yields 0, which means a chip
	// without any STC.
	if (const char *s = g_getenv("QLX_EMU_STC_COUNT"))
		c.stc_count = std::min<uint32_t>(uint32_t(strtoul(s, nullptr, 0)), max_stc_count);
	c.engine_memory = 0x8000;
	if (const char *s = g_getenv("QLX_EMU_ENGINE_MEM"))
		c.engine_memory = uint32_t(strtoul(s, nullptr, 0));
	const char *report = g_getenv("QLX_EMU_REPORT");
	c.report_path = report != nullptr ? report : "";

	// Has to come before the failure rules are parsed, because a malformed rule is itself recorded
	// as a fault.
	c.faults.clear();
	c.handles.clear();
	// Frees the old handles for real, so their addresses are kept from reuse only between two
	// power-ons.
	c.destroyed.clear();
	// Releases the host memory that decoder descriptors and mapped pointers refer to, so a pointer
	// from RUAMap does not survive a power-on.
	c.blocks.clear();
	for (uint32_t i = 0; i < dram_controllers; ++i)
		c.next_address[i] = dram_base[i];

	// A running consumer holds a reference to an element of this array, one more reason why all of
	// them must have ended by now.
	c.stcs = std::make_unique<stc_state[]>(max_stc_count);
	// A comma-separated list such as "0,2". Empty entries and indexes beyond the array are
	// skipped.
	if (const char *s = g_getenv("QLX_EMU_STC_BUSY")) {
		char **list = g_strsplit(s, ",", -1);
		for (char **i = list; *i != nullptr; ++i)
			if (**i != 0) {
				const unsigned long n = strtoul(*i, nullptr, 0);
				if (n < max_stc_count)
					c.stcs[n].taken_elsewhere = true;
			}
		g_strfreev(list);
	}

	for (auto &e : c.engines)
		e = engine_state{};
	// Reset field by field, because the thread, atomic and mutex members make the struct
	// unassignable.
	for (auto &d : c.decoders) {
		d.owner = nullptr;
		d.mode = decoder_mode::closed;
		d.codec = 0;
		d.pcm_set = false;
		d.bytes_per_second = 0;
		d.area_address = d.area_size = d.fifo_size = d.stc = 0;
		d.descriptor = nullptr;
		d.data = nullptr;
		d.gain = rua::decoder_gain_unity;
		d.events = 0;
		std::lock_guard consumed_lock(d.consumed_mutex);
		d.consumed = 0;
	}

	c.hdmi = hdmi_state{};
	// Reads 0x01 unless the variable is exactly "0"; an unset variable counts as different.
	// Registers not given a value here start at 0.
	c.hdmi.page0[8] = g_strcmp0(g_getenv("QLX_EMU_TMDS"), "0") == 0 ? 0x00 : 0x01;
	c.hdmi.page0[13] = 0x11;
	c.hdmi.page8[47] = 0x05;
	c.hdmi.page8[62] = 0xF3;

	c.rules.clear();
	// Rules are separated by commas. A bad one is reported and left out while the others still
	// take effect.
	if (const char *s = g_getenv("QLX_EMU_FAIL")) {
		char **list = g_strsplit(s, ",", -1);
		for (char **i = list; *i != nullptr; ++i) {
			if (**i == 0)
				continue;
			if (auto rule = parse_rule(*i))
				c.rules.push_back(std::move(*rule));
			else
				fault(c, format("bad QLX_EMU_FAIL rule \"%s\"", *i));
		}
		g_strfreev(list);
	}
	// Sized only after all rules are in, so every rule has a counter and starts counting from
	// zero.
	c.rule_hits.assign(c.rules.size(), 0);

	c.hold = false;
	// Reopening truncates, so with an unchanged path a reset discards the earlier trace. With the
	// variable unset, the old file is closed and tracing stops. The capture file behaves the same
	// way.
	c.trace.open(g_getenv("QLX_EMU_TRACE"));
	c.capture.open(g_getenv("QLX_EMU_CAPTURE"));
}

// The chip, powered on at first use, locked for one call.
std::unique_lock<std::mutex> lock_chip(chip_state &c)
{
	// The power-on happens under the same lock, so two threads making the first call cannot both
	// do it. The caller must keep the returned lock in a named variable; dropping it unlocks the
	// chip at once.
	std::unique_lock lock(c.mutex);
	if (!c.initialised)
		power_on(c);
	return lock;
}

// Returns the status to report in place of doing the call, or nothing. Rules are tried in order
// and the first one inside its failing window wins; later rules then neither fire nor count that
// call.
std::optional<status> injected(chip_state &c, const char *call, std::optional<uint32_t> property,
                               const void *in, uint32_t in_size)
{
	for (size_t i = 0; i < c.rules.size(); ++i) {
		const fail_rule &rule = c.rules[i];
		if (rule.call != call)
			continue;
		// Calls that pass no property, such as RUALock, can never match a rule that names one.
		if (rule.property && rule.property != property)
			continue;
		// Only the first payload word is compared. RUAGetProperty passes no payload, so a rule
		// with a value never applies to it.
		if (rule.value && (in_size < 4 || word(in, in_size, 0) != *rule.value))
			continue;
		// With skip 2 and count 3, hits 0 and 1 pass, hits 2, 3 and 4 fail, and everything from
		// hit 5 on passes again and may fall to a later rule.
		const unsigned hit = c.rule_hits[i]++;
		if (hit < rule.skip)
			continue;
		if (rule.count && hit - rule.skip >= *rule.count)
			continue;
		return rule.result;
	}
	return std::nullopt;
}

// Compares the pointer without following it, so null and stale handles may be passed. A miss is
// recorded as a fault, so call it only where the handle really ought to be open.
bool valid_handle(chip_state &c, RUA *rua, const char *call)
{
	for (const auto &h : c.handles)
		if (h.get() == rua)
			return true;
	fault(c, format("%s on a handle that is not open", call));
	return false;
}

// Finds the block that contains the whole range, not just its start. In a block of 0x2000 bytes at
// 0x10000000, address 0x10001000 with size 0x1000 fits exactly and 0x1001 gives null.
dram_block *find_block(chip_state &c, uint32_t address, uint32_t size)
{
	// upper_bound yields the first block starting beyond address, so the candidate is the one
	// before it. If there is none before, the address lies below every block.
	auto i = c.blocks.upper_bound(address);
	if (i == c.blocks.begin())
		return nullptr;
	--i;
	dram_block &b = i->second;
	// Summed in 64 bits, so a large size cannot wrap around and appear to fit.
	if (uint64_t(address) + size > uint64_t(b.address) + b.size)
		return nullptr;
	return &b;
}

// A wrong payload size is a client mistake and so becomes a fault, unlike values the chip merely
// does not support.
bool size_is(chip_state &c, const char *what, uint32_t size, uint32_t expected)
{
	if (size == expected)
		return true;
	fault(c, format("%s with %u bytes instead of %u", what, size, expected));
	return false;
}

// Returns 0 for a code it does not know, which decoder_set() turns into not_supported.
unsigned channels_of(uint32_t code)
{
	switch (code) {
	case 0:
		return 1;
	case 1:
		return 2;
	case 7:
		return 3;
	case 10:
		return 4;
	case 9:
		return 5;
	case 12:
		return 6;
	default:
		return 0;
	}
}

// Body of the consumer thread, started by the play command and ended through d.run. It plays the
// hardware's part in the ring: the client advances write, this thread advances read. It runs
// without the chip mutex and touches only atomics, locked members and fields that stay fixed
// during playback.
void consume(decoder_state &d, stc_state &stc, capture_writer &capture,
             const std::atomic<bool> &hold, bool fast)
{
	using clock = std::chrono::steady_clock;
	// Size and rate are copied once; decoder_set() refuses new PCM parameters during playback, so
	// they cannot go stale.
	const uint32_t size = d.fifo_size;
	const double rate = d.bytes_per_second;
	// The descriptor is plain memory shared with the client, so atomic_ref supplies the atomic
	// access its fields lack.
	std::atomic_ref<uint32_t> read_offset(d.descriptor->read);
	std::atomic_ref<uint32_t> write_offset(d.descriptor->write);
	auto last = clock::now();
	double budget = 0;

	while (d.run) {
		std::this_thread::sleep_for(fast ? std::chrono::microseconds(500)
		                                 : std::chrono::milliseconds(5));
		const auto now = clock::now();
		const double elapsed = std::chrono::duration<double>(now - last).count();
		// Moved on even when the round is skipped below; otherwise the time spent on hold would be
		// credited as playing time afterwards.
		last = now;
		if (hold || !stc.playing)
			continue;

		uint32_t r = read_offset.load(std::memory_order_acquire);
		const uint32_t w = write_offset.load(std::memory_order_acquire);
		// The client can write anything into the descriptor. An offset outside the ring skips the
		// round rather than reading beyond the data.
		if (r >= size || w >= size)
			continue;
		// Equal offsets mean empty, so a writer has to leave at least one byte free. With size
		// 1024, read 300 and write 100, the data wraps and 1024 - 300 + 100 = 824 bytes are
		// available.
		const uint32_t available = w >= r ? w - r : size - r + w;
		uint32_t n = available;
		if (!fast) {
			// Never more than a tenth of a second in one go, even after an underrun.
			budget = std::min(budget + rate * elapsed, rate / 10);
			// At 192000 bytes per second a 5 ms round earns 960 bytes, and the cap is 19200. The
			// cast drops the fraction, but the fraction stays in budget for the next round.
			n = std::min<uint32_t>(available, uint32_t(budget));
			budget -= n;
		}
		if (n == 0)
			continue;

		// Splits at the end of the ring: with size 1024, read 1000 and 100 bytes to take, 24 come
		// from the end and 76 from the start. Without a wrap the second write has size 0 and is
		// ignored.
		const uint32_t first = std::min(n, size - r);
		capture.write(d.data + r, first);
		capture.write(d.data, n - first);
		{
			std::lock_guard lock(d.consumed_mutex);
			// Capture and count are updated before the read offset moves, so whoever sees the FIFO
			// drained also finds these bytes captured and counted.
			d.consumed += n;
		}
		// A cancel may have reset the offsets meanwhile; then it wins.
		read_offset.compare_exchange_strong(r, (r + n) % size, std::memory_order_release);
	}
}

// Open is handled first because it is the one property that needs no ownership; everything after
// it requires the handle that opened the STC.
status stc_property(chip_state &c, RUA *rua, uint32_t module, uint32_t property, void *value,
                    uint32_t size)
{
	const uint32_t i = rua::module_instance(module);
	if (i >= c.stc_count)
		return rua::invalid_parameter;
	stc_state &stc = c.stcs[i];

	if (property == rua::prop_stc_open) {
		if (!size_is(c, "STC open", size, 36))
			return rua::invalid_parameter;
		// Also the answer when the same handle opens the STC twice. It is an ordinary refusal, not
		// recorded as a fault.
		if (stc.taken_elsewhere || stc.owner != nullptr)
			return rua::in_use;
		// STC i owns timers 3i, 3i + 1 and 3i + 2, so STC 1 must be opened with timers 5, 4 and 3
		// in these places. Any other word is treated as misuse.
		const uint32_t expected[9] = {0, 3 * i + 2, 90000, 3 * i + 1, 90000,
		                              0, 3 * i,     90000, 0};
		for (unsigned k = 0; k < 9; ++k)
			if (word(value, size, k) != expected[k]) {
				fault(c, format("STC %u opened with a foreign timer profile", i));
				return rua::invalid_parameter;
			}
		stc.owner = rua;
		return rua::ok;
	}

	if (stc.owner != rua) {
		fault(c,
		      format("property %u on STC %u that this handle has not opened", property, i));
		return rua::error;
	}

	switch (property) {
	case rua::prop_stc_close:
		stc.playing = false;
		stc.owner = nullptr;
		return rua::ok;
	case rua::prop_stc_mode:
		// Only the payload size is checked for the mode and the time info; the contents have no
		// effect on the emulation.
		return size_is(c, "STC mode", size, 24) ? rua::ok : rua::invalid_parameter;
	case rua::prop_stc_time_info:
		return size_is(c, "STC time info", size, 16) ? rua::ok : rua::invalid_parameter;
	case rua::prop_stc_play:
		// Lets the consumer of a decoder bound to this STC take data; without it a playing decoder
		// leaves its FIFO alone.
		stc.playing = true;
		return rua::ok;
	case rua::prop_stc_stop:
		stc.playing = false;
		return rua::ok;
	default:
		return rua::not_supported;
	}
}

// Engines have no owner, so any open handle may configure them.
status engine_set(chip_state &c, uint32_t module, uint32_t property, void *value, uint32_t size)
{
	const uint32_t i = rua::module_instance(module);
	if (i >= engine_count)
		return rua::invalid_parameter;
	engine_state &e = c.engines[i];

	switch (property) {
	case rua::prop_engine_sample_rate:
		if (!size_is(c, "sample rate", size, 4))
			return rua::invalid_parameter;
		if (word(value, size, 0) == 0 || word(value, size, 0) > 192000)
			return rua::not_supported;
		e.sample_rate = word(value, size, 0);
		return rua::ok;
	case rua::prop_engine_clock_mode:
	case rua::prop_engine_output_mode:
		return size_is(c, "engine mode", size, 4) ? rua::ok : rua::invalid_parameter;
	case rua::prop_engine_serial_out:
		return size_is(c, "serial output", size, 8) ? rua::ok : rua::invalid_parameter;
	case rua::prop_engine_memory: {
		if (!size_is(c, "engine memory", size, 8))
			return rua::invalid_parameter;
		const uint32_t address = word(value, size, 0);
		const uint32_t length = word(value, size, 1);
		// The memory must lie wholly inside one allocated block, though it may start in the middle
		// of it.
		dram_block *b = find_block(c, address, length);
		if (b == nullptr) {
			fault(c, format("engine memory 0x%08X outside any allocation", address));
			return rua::invalid_parameter;
		}
		// From here on the block belongs to the engine until the next power-on: RUAFree refuses it
		// and the report does not list it as a leak.
		b->engine = true;
		e.memory_address = address;
		e.memory_size = length;
		return rua::ok;
	}
	default:
		return rua::not_supported;
	}
}

// The caller has checked that the decoder is open and belongs to the handle. The mode is what
// decides which commands are accepted.
status decoder_command(chip_state &c, decoder_state &d, uint32_t command)
{
	switch (command) {
	case rua::decoder_cmd_uninit:
		// Keeps the codec and the PCM parameters, so a following init succeeds without setting
		// them again.
		if (d.mode == decoder_mode::playing)
			stop_consumer(d);
		d.mode = decoder_mode::uninitialised;
		return rua::ok;
	case rua::decoder_cmd_init:
		// Init rewrites both FIFO offsets, which must not happen underneath a running consumer.
		if (d.mode == decoder_mode::playing)
			return rua::in_use;
		if (d.codec != rua::codec_pcm || !d.pcm_set)
			return rua::error;
		// Both offsets at 0 make the FIFO empty, so data left from earlier playback is dropped.
		std::atomic_ref<uint32_t>(d.descriptor->read).store(0);
		std::atomic_ref<uint32_t>(d.descriptor->write).store(0);
		d.mode = decoder_mode::stopped;
		return rua::ok;
	case rua::decoder_cmd_play:
		if (d.mode == decoder_mode::playing)
			return rua::ok;
		if (d.mode != decoder_mode::stopped)
			return rua::error;
		d.mode = decoder_mode::playing;
		// Set before the thread starts, or its loop could find run false and end immediately.
		d.run = true;
		// std::thread copies its arguments and these objects cannot be copied, hence the
		// references. They remain valid because the chip state is never destroyed and the STC
		// array is replaced only after all consumers have ended.
		d.consumer = std::thread(consume, std::ref(d), std::ref(c.stcs[d.stc]),
		                         std::ref(c.capture), std::cref(c.hold), c.fast);
		return rua::ok;
	case rua::decoder_cmd_stop:
		// A decoder that is not playing answers ok and raises no event, so a client must wait only
		// after receiving pending.
		if (d.mode != decoder_mode::playing)
			return rua::ok;
		// Stopping completes in the background and is signalled as event 1.
		stop_consumer(d);
		// The offsets stay as they are: unplayed data remains in the FIFO, and another play
		// continues from there without an init.
		d.mode = decoder_mode::stopped;
		d.events |= 1;
		c.event_cond.notify_all();
		return rua::pending;
	default:
		return rua::not_supported;
	}
}

// Descriptor page plus the FIFO rounded up to whole 4 KiB pages: a FIFO of 0x1801 bytes takes
// 0x2000, giving 0x3000 in all.
uint32_t decoder_area_size(uint32_t fifo_size)
{
	return fifo_data_offset + ((fifo_size + 0xFFF) & ~0xFFFu);
}

status decoder_set(chip_state &c, RUA *rua, uint32_t module, uint32_t property, void *value,
                   uint32_t size)
{
	const uint32_t i = rua::module_instance(module);
	if (i >= decoder_count)
		return rua::invalid_parameter;
	decoder_state &d = c.decoders[i];

	// Handled before the ownership test, so the gain can be set on a closed decoder or by another
	// handle. Opening does not reset it; power-on does.
	if (property == rua::prop_decoder_gain) {
		if (!size_is(c, "decoder gain", size, 4))
			return rua::invalid_parameter;
		d.gain = word(value, size, 0);
		return rua::ok;
	}

	if (property == rua::prop_decoder_open) {
		if (!size_is(c, "decoder open", size, 40))
			return rua::invalid_parameter;
		if (d.mode != decoder_mode::closed)
			return rua::in_use;
		const uint32_t fifo_size = word(value, size, 2);
		const uint32_t area = word(value, size, 6);
		const uint32_t area_size = word(value, size, 7);
		const uint32_t timer = word(value, size, 9);
		if (word(value, size, 0) != 12 || fifo_size == 0 || area % 16 != 0 ||
		    area_size < decoder_area_size(fifo_size))
			return rua::invalid_parameter;
		// The area has to be inside one block and locked at the time of opening.
		dram_block *b = find_block(c, area, area_size);
		if (b == nullptr || b->locks == 0) {
			fault(c, format("decoder %u given DRAM 0x%08X that is not allocated and "
			                "locked",
			                i, area));
			return rua::invalid_parameter;
		}
		// Only the first timer of an STC is accepted, and that STC must be open on this same
		// handle. Timer 6, for instance, stands for STC 2.
		if (timer % 3 != 0 || timer / 3 >= c.stc_count || c.stcs[timer / 3].owner != rua) {
			fault(c, format("decoder %u given timer %u of no STC this handle holds", i,
			                timer));
			return rua::invalid_parameter;
		}
		uint8_t *base = b->memory.get() + (area - b->address);
		d.owner = rua;
		d.mode = decoder_mode::opened;
		d.codec = 0;
		d.pcm_set = false;
		d.area_address = area;
		d.area_size = area_size;
		d.fifo_size = fifo_size;
		d.stc = timer / 3;
		// The descriptor lives in the emulated DRAM itself, so the client sees the same bytes once
		// it maps the address that prop_decoder_fifo returns.
		d.descriptor =
		        reinterpret_cast<rua::fifo_descriptor *>(base + fifo_descriptor_offset);
		d.data = base + fifo_data_offset;
		*d.descriptor = {area + fifo_data_offset, fifo_size, 0, 0};
		return rua::ok;
	}

	if (d.mode == decoder_mode::closed || d.owner != rua) {
		fault(c, format("property %u on decoder %u that this handle has not opened",
		                property, i));
		return rua::error;
	}

	switch (property) {
	case rua::prop_decoder_close:
		// The consumer is joined before the pointers are cleared, since it reads the ring through
		// them.
		stop_consumer(d);
		d.mode = decoder_mode::closed;
		d.owner = nullptr;
		d.descriptor = nullptr;
		d.data = nullptr;
		return rua::ok;
	case rua::prop_decoder_command:
		if (!size_is(c, "decoder command", size, 4))
			return rua::invalid_parameter;
		return decoder_command(c, d, word(value, size, 0));
	case rua::prop_decoder_codec:
		if (!size_is(c, "decoder codec", size, 4))
			return rua::invalid_parameter;
		// The codec can be chosen only after an uninit command; directly after opening this is
		// still an error.
		if (d.mode != decoder_mode::uninitialised)
			return rua::error;
		if (word(value, size, 0) != rua::codec_pcm)
			return rua::not_supported;
		d.codec = rua::codec_pcm;
		return rua::ok;
	case rua::prop_decoder_pcm_params: {
		if (!size_is(c, "PCM parameters", size, 44))
			return rua::invalid_parameter;
		if (d.mode == decoder_mode::playing)
			return rua::in_use;
		const unsigned channels = channels_of(word(value, size, 0));
		const uint32_t bits = word(value, size, 1);
		const uint32_t rate = word(value, size, 2);
		if (channels == 0 || (bits != 8 && bits != 16) || rate == 0)
			return rua::not_supported;
		// For example 48000 Hz, 16 bits and 2 channels give 48000 * 2 * 2 = 192000 bytes per
		// second, the pace at which consume() drains the FIFO.
		d.bytes_per_second = rate * (bits / 8) * channels;
		d.pcm_set = true;
		return rua::ok;
	}
	default:
		return rua::not_supported;
	}
}

status i2c_set(chip_state &c, uint32_t property, void *value, uint32_t size)
{
	hdmi_state &h = c.hdmi;
	if (property == rua::prop_i2c_config) {
		if (!size_is(c, "I2C configuration", size, 24))
			return rua::invalid_parameter;
		// Selects the device for all following reads and writes. A client that switches pages has
		// to send the configuration again.
		h.device = word(value, size, 3) & 0xFF;
		return rua::ok;
	}
	if (property != rua::prop_i2c_write)
		return rua::not_supported;
	if (!size_is(c, "I2C write", size, 2))
		return rua::invalid_parameter;
	// The first byte is the register and the second its new value. A byte cannot index beyond the
	// 256 registers.
	const auto *bytes = static_cast<const uint8_t *>(value);
	if (h.device == hdmi_page0_device)
		h.page0[bytes[0]] = bytes[1];
	else if (h.device == hdmi_page8_device)
		h.page8[bytes[0]] = bytes[1];
	else
		return rua::error; // nobody answers at that address
	return rua::ok;
}

// Refusing a null payload of non-zero size here lets the handlers read the bytes once they have
// checked the size.
status set_property(chip_state &c, RUA *rua, uint32_t module, uint32_t property, void *value,
                    uint32_t size)
{
	if (size > 0 && value == nullptr)
		return rua::invalid_parameter;
	switch (rua::module_category(module)) {
	case rua::category_stc:
		return stc_property(c, rua, module, property, value, size);
	case rua::category_engine:
		return engine_set(c, module, property, value, size);
	case rua::category_decoder:
		return decoder_set(c, rua, module, property, value, size);
	case rua::category_i2c:
		return rua::module_instance(module) == 0 ? i2c_set(c, property, value, size)
		                                         : rua::invalid_parameter;
	default:
		return rua::invalid_parameter;
	}
}

status get_property(chip_state &c, RUA *rua, uint32_t module, uint32_t property, void *value,
                    uint32_t size)
{
	const uint32_t i = rua::module_instance(module);
	switch (rua::module_category(module)) {
	case rua::category_engine:
		if (i >= engine_count || property != rua::prop_engine_memory)
			return rua::not_supported;
		if (!size_is(c, "engine memory", size, 8))
			return rua::invalid_parameter;
		// Both words are 0 until an engine has been given memory, which lets a client see whether
		// an earlier one has already done so.
		put_word(value, size, 0, c.engines[i].memory_address);
		put_word(value, size, 1, c.engines[i].memory_size);
		return rua::ok;
	case rua::category_decoder: {
		if (i >= decoder_count)
			return rua::invalid_parameter;
		decoder_state &d = c.decoders[i];
		if (property == rua::prop_decoder_gain) {
			if (!size_is(c, "decoder gain", size, 4))
				return rua::invalid_parameter;
			put_word(value, size, 0, d.gain);
			return rua::ok;
		}
		if (property != rua::prop_decoder_fifo)
			return rua::not_supported;
		if (!size_is(c, "FIFO address", size, 4))
			return rua::invalid_parameter;
		if (d.mode == decoder_mode::closed || d.owner != rua)
			return rua::error;
		// An emulated DRAM address, not a pointer; the client needs RUAMap to reach the
		// descriptor.
		put_word(value, size, 0, d.area_address + fifo_descriptor_offset);
		return rua::ok;
	}
	default:
		return rua::not_supported;
	}
}

status exchange_property(chip_state &c, uint32_t module, uint32_t property, void *in,
                         uint32_t in_size, void *out, uint32_t out_size)
{
	const uint32_t i = rua::module_instance(module);
	switch (rua::module_category(module)) {
	case rua::category_enumerator: {
		if (property != rua::prop_instance_count)
			return rua::not_supported;
		if (!size_is(c, "instance count", in_size, 4) ||
		    !size_is(c, "instance count", out_size, 4))
			return rua::invalid_parameter;
		uint32_t count = 0;
		// A category not listed leaves the count at 0 and the call still succeeds.
		switch (word(in, in_size, 0)) {
		case rua::category_stc:
			count = c.stc_count;
			break;
		case rua::category_engine:
			count = engine_count;
			break;
		case rua::category_decoder:
			count = decoder_count;
			break;
		case rua::category_i2c:
			count = 1;
			break;
		}
		put_word(out, out_size, 0, count);
		return rua::ok;
	}
	case rua::category_engine:
		if (i >= engine_count || property != rua::prop_engine_mem_required)
			return rua::not_supported;
		if (!size_is(c, "engine memory", in_size, 8) ||
		    !size_is(c, "engine memory", out_size, 4))
			return rua::invalid_parameter;
		put_word(out, out_size, 0, c.engine_memory);
		return rua::ok;
	case rua::category_decoder:
		if (i >= decoder_count || property != rua::prop_decoder_dram_size)
			return rua::not_supported;
		if (!size_is(c, "decoder DRAM size", in_size, 16) ||
		    !size_is(c, "decoder DRAM size", out_size, 8))
			return rua::invalid_parameter;
		if (word(in, in_size, 0) != 12 || word(in, in_size, 2) == 0)
			return rua::invalid_parameter;
		put_word(out, out_size, 0, 0);
		// The size returned is exactly the minimum that opening with the same FIFO size accepts.
		put_word(out, out_size, 1, decoder_area_size(word(in, in_size, 2)));
		return rua::ok;
	case rua::category_i2c: {
		if (i != 0 || property != rua::prop_i2c_read)
			return rua::not_supported;
		if (!size_is(c, "I2C read", in_size, 1) || !size_is(c, "I2C read", out_size, 1))
			return rua::invalid_parameter;
		const uint8_t reg = *static_cast<const uint8_t *>(in);
		if (c.hdmi.device == hdmi_page0_device)
			*static_cast<uint8_t *>(out) = c.hdmi.page0[reg];
		else if (c.hdmi.device == hdmi_page8_device)
			*static_cast<uint8_t *>(out) = c.hdmi.page8[reg];
		else
			return rua::error;
		return rua::ok;
	}
	default:
		return rua::invalid_parameter;
	}
}

// The caller holds the chip mutex and the chip has been powered on, as the STC array must exist.
// No text at all means nothing leaked and no misuse was seen.
void write_report(chip_state &c, std::string &text)
{
	for (size_t i = 0; i < c.handles.size(); ++i)
		text += "RUA handle still open\n";
	for (const auto &[address, b] : c.blocks) {
		// Engine memory is meant to outlive the client, so it is no leak.
		if (b.engine)
			continue;
		text += format("DRAM%u block 0x%08X of 0x%X bytes not freed\n", b.dram, address,
		               b.size);
		if (b.locks > 0)
			text += format("DRAM block 0x%08X still locked\n", address);
		if (b.maps > 0)
			text += format("DRAM block 0x%08X still mapped\n", address);
	}
	for (uint32_t i = 0; i < max_stc_count; ++i)
		if (c.stcs[i].owner != nullptr)
			text += format("STC %u still open\n", i);
	for (uint32_t i = 0; i < decoder_count; ++i)
		if (c.decoders[i].mode != decoder_mode::closed)
			text += format("decoder %u still open\n", i);
	for (const auto &f : c.faults)
		text += f + "\n";
}

const char *null_if_empty(const void *p)
{
	return p != nullptr ? "" : " null";
}

} // namespace

extern "C" {

// Like most calls here it asks for an injected failure first, then checks its arguments, and
// finally traces the outcome whether it succeeded or not.
status RUACreateInstance(RUA **rua_r, uint32_t chip_number)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	status result;
	if (auto s = injected(c, "RUACreateInstance", std::nullopt, nullptr, 0)) {
		result = *s;
	} else if (rua_r == nullptr || chip_number != 0) {
		result = rua::invalid_parameter;
	} else {
		c.handles.push_back(std::make_unique<RUA>(RUA{chip_number}));
		*rua_r = c.handles.back().get();
		result = rua::ok;
	}
	c.trace.write(format("RUACreateInstance chip=%u status=%d", chip_number, result));
	return result;
}

// Closes nothing the handle still holds: its STCs, decoders and DRAM blocks stay as they are and
// show up in the report.
status RUADestroyInstance(RUA *rua)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	status result = rua::invalid_parameter;
	for (auto i = c.handles.begin(); i != c.handles.end(); ++i)
		if (i->get() == rua) {
			// The object is kept alive, so a new handle cannot get the same address and make a
			// stale pointer look open.
			c.destroyed.push_back(std::move(*i));
			c.handles.erase(i);
			result = rua::ok;
			break;
		}
	if (result != rua::ok)
		fault(c, "RUADestroyInstance on a handle that is not open");
	c.trace.write(format("RUADestroyInstance status=%d", result));
	return result;
}

status RUASetProperty(RUA *rua, uint32_t module_id, uint32_t property, void *value,
                      uint32_t value_size, uint32_t timeout_us)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	// The payload as the caller passed it, before the chip reads it.
	const std::string payload = hex(value, value_size);
	status result;
	// An injected status normally replaces the call, leaving the chip unchanged.
	if (auto s = injected(c, "RUASetProperty", property, value, value_size)) {
		result = *s;
		// A decoder command said to be in progress is carried out and signalled.
		if ((result == rua::pending || result == rua::pending_cmd) &&
		    rua::module_category(module_id) == rua::category_decoder &&
		    rua::module_instance(module_id) < decoder_count &&
		    property == rua::prop_decoder_command &&
		    valid_handle(c, rua, "RUASetProperty")) {
			// Its own result is ignored, as the client is told the injected one. The event bit is
			// then set even for commands that never signal by themselves, such as play, so that a
			// client waiting on the pending status is woken.
			set_property(c, rua, module_id, property, value, value_size);
			c.decoders[rua::module_instance(module_id)].events |= 1;
			c.event_cond.notify_all();
		}
	} else if (!valid_handle(c, rua, "RUASetProperty"))
		result = rua::invalid_parameter;
	else
		result = set_property(c, rua, module_id, property, value, value_size);
	c.trace.write(format("RUASetProperty module=0x%x property=%u in=%s timeout=%u status=%d",
	                     module_id, property, payload.c_str(), timeout_us, result));
	return result;
}

status RUAGetProperty(RUA *rua, uint32_t module_id, uint32_t property, void *value,
                      uint32_t value_size)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	status result;
	if (auto s = injected(c, "RUAGetProperty", property, nullptr, 0))
		result = *s;
	else if (!valid_handle(c, rua, "RUAGetProperty"))
		result = rua::invalid_parameter;
	else if (value == nullptr)
		result = rua::invalid_parameter;
	else
		result = get_property(c, rua, module_id, property, value, value_size);
	// The string made by hex() lives until the end of this statement, so its c_str() may be passed
	// on. The output is traced only on success, as a failed call leaves the buffer as it was.
	c.trace.write(format("RUAGetProperty module=0x%x property=%u out=%s status=%d", module_id,
	                     property, result == rua::ok ? hex(value, value_size).c_str() : "",
	                     result));
	return result;
}

status RUAExchangeProperty(RUA *rua, uint32_t module_id, uint32_t property, void *in,
                           uint32_t in_size, void *out, uint32_t out_size)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	// Taken before the call so that the trace shows the request even if the client uses one buffer
	// for both directions.
	const std::string payload = hex(in, in_size);
	status result;
	if (auto s = injected(c, "RUAExchangeProperty", property, in, in_size))
		result = *s;
	else if (!valid_handle(c, rua, "RUAExchangeProperty"))
		result = rua::invalid_parameter;
	else if ((in_size > 0 && in == nullptr) || out == nullptr)
		result = rua::invalid_parameter;
	else
		result = exchange_property(c, module_id, property, in, in_size, out, out_size);
	c.trace.write(format("RUAExchangeProperty module=0x%x property=%u in=%s out=%s status=%d",
	                     module_id, property, payload.c_str(),
	                     result == rua::ok ? hex(out, out_size).c_str() : "", result));
	return result;
}

status RUAWaitForMultipleEvents(RUA *rua, rua::event *events, uint32_t count, uint32_t timeout_us,
                                uint32_t *index_r)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	std::string list;
	for (uint32_t i = 0; events != nullptr && i < count; ++i)
		list += format("%s0x%x:%u", i > 0 ? "," : "", events[i].module_id, events[i].mask);

	status result = rua::invalid_parameter;
	if (auto s = injected(c, "RUAWaitForMultipleEvents", std::nullopt, nullptr, 0)) {
		result = *s;
	} else if (valid_handle(c, rua, "RUAWaitForMultipleEvents") && events != nullptr &&
	           count > 0) {
		// A single entry that is not an existing decoder makes the whole call invalid, so the
		// lookup below needs no range check.
		bool valid = true;
		for (uint32_t i = 0; i < count; ++i)
			if (rua::module_category(events[i].module_id) != rua::category_decoder ||
			    rua::module_instance(events[i].module_id) >= decoder_count)
				valid = false;
		if (valid) {
			// Runs with the chip mutex held. It reports the first entry in array order that has a
			// requested bit set and clears just those bits; if two decoders have signalled, the
			// second is found by the next call.
			auto signalled = [&]() -> bool {
				for (uint32_t i = 0; i < count; ++i) {
					auto &d = c.decoders[rua::module_instance(
					        events[i].module_id)];
					if ((d.events & events[i].mask) != 0) {
						d.events &= ~events[i].mask;
						if (index_r != nullptr)
							*index_r = i;
						return true;
					}
				}
				return false;
			};
			// The mutex is released while waiting, so other threads can issue the command that
			// signals. The condition is tested before sleeping, so an event already raised returns
			// at once and a timeout of 0 merely polls.
			result = c.event_cond.wait_for(lock, std::chrono::microseconds(timeout_us),
			                               signalled)
			                 ? rua::ok
			                 : rua::timeout;
		}
	}
	c.trace.write(format("RUAWaitForMultipleEvents events=%s timeout=%u status=%d",
	                     list.c_str(), timeout_us, result));
	return result;
}

// Returns an emulated address, or 0 on failure. The memory type is only traced. Running out of the
// controller's 64 MiB fails quietly, without a fault.
uint32_t RUAMalloc(RUA *rua, uint32_t dram, uint32_t memory_type, uint32_t size)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	uint32_t address = 0;
	if (injected(c, "RUAMalloc", std::nullopt, nullptr, 0)) {
		// fails
	} else if (!valid_handle(c, rua, "RUAMalloc")) {
		// fails
	} else if (dram < dram_controllers && size > 0 &&
	           uint64_t(c.next_address[dram]) + size <=
	                   uint64_t(dram_base[dram]) + dram_capacity) {
		address = c.next_address[dram];
		// Blocks are 4 KiB aligned and never reused, so a stale address is caught.
		c.next_address[dram] += (size + 0xFFF) & ~0xFFFu;
		dram_block &b = c.blocks[address];
		b.address = address;
		b.size = size;
		b.dram = dram;
		// The trailing parentheses zero the memory, so a fresh block always reads as 0.
		b.memory.reset(new uint8_t[size]());
		b.owner = rua;
	}
	c.trace.write(format("RUAMalloc dram=%u type=%u size=0x%x address=0x%08x", dram,
	                     memory_type, size, address));
	return address;
}

// Accepts only the exact start address of a block. A refused free leaves the block allocated, so
// it appears in the report as well as the fault.
void RUAFree(RUA *rua, uint32_t address)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	// Traced up front because each of the checks below returns early.
	c.trace.write(format("RUAFree address=0x%08x", address));
	if (!valid_handle(c, rua, "RUAFree"))
		return;
	auto i = c.blocks.find(address);
	if (i == c.blocks.end()) {
		fault(c, format("RUAFree of 0x%08X, which is not allocated", address));
		return;
	}
	dram_block &b = i->second;
	if (b.locks > 0 || b.maps > 0) {
		fault(c, format("RUAFree of 0x%08X while it is locked or mapped", address));
		return;
	}
	if (b.engine) {
		fault(c, format("RUAFree of 0x%08X, which an audio engine uses", address));
		return;
	}
	// Compares the start of each open decoder's area with the block; opening has already ensured
	// that the area does not extend beyond one block.
	for (const auto &d : c.decoders)
		if (d.mode != decoder_mode::closed && d.area_address >= address &&
		    d.area_address < address + b.size) {
			fault(c, format("RUAFree of 0x%08X, which an open decoder uses", address));
			return;
		}
	c.blocks.erase(i);
}

// The range may be any part of a block, but the count is kept for the block as a whole.
status RUALock(RUA *rua, uint32_t address, uint32_t size)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	status result;
	if (auto s = injected(c, "RUALock", std::nullopt, nullptr, 0)) {
		result = *s;
	} else if (!valid_handle(c, rua, "RUALock")) {
		result = rua::invalid_parameter;
	} else if (dram_block *b = find_block(c, address, size)) {
		++b->locks;
		result = rua::ok;
	} else {
		fault(c, format("RUALock of 0x%08X, which is not allocated", address));
		result = rua::invalid_parameter;
	}
	c.trace.write(format("RUALock address=0x%08x size=0x%x status=%d", address, size, result));
	return result;
}

// Lowers the block's count by one for any range inside it; the range need not equal the one that
// was locked. One unlock too many is a fault.
status RUAUnLock(RUA *rua, uint32_t address, uint32_t size)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	status result;
	if (auto s = injected(c, "RUAUnLock", std::nullopt, nullptr, 0)) {
		result = *s;
	} else if (!valid_handle(c, rua, "RUAUnLock")) {
		result = rua::invalid_parameter;
	} else if (dram_block *b = find_block(c, address, size); b != nullptr && b->locks > 0) {
		--b->locks;
		result = rua::ok;
	} else {
		fault(c, format("RUAUnLock of 0x%08X, which is not locked", address));
		result = rua::invalid_parameter;
	}
	c.trace.write(
	        format("RUAUnLock address=0x%08x size=0x%x status=%d", address, size, result));
	return result;
}

// Returns a pointer into the block's own memory, so repeated maps of an address give the same
// pointer and nothing is copied.
uint8_t *RUAMap(RUA *rua, uint32_t address, uint32_t size)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	uint8_t *mapped = nullptr;
	if (injected(c, "RUAMap", std::nullopt, nullptr, 0)) {
		// fails
	} else if (!valid_handle(c, rua, "RUAMap")) {
		// fails
	} else if (dram_block *b = find_block(c, address, size)) {
		++b->maps;
		mapped = b->memory.get() + (address - b->address);
	} else {
		fault(c, format("RUAMap of 0x%08X, which is not allocated", address));
	}
	c.trace.write(
	        format("RUAMap address=0x%08x size=0x%x%s", address, size, null_if_empty(mapped)));
	return mapped;
}

void RUAUnMap(RUA *rua, uint8_t *mapped, uint32_t size)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	dram_block *found = nullptr;
	// The client hands back a host pointer, so the block is found by its memory range. Any pointer
	// inside the block will do, and size is only traced.
	for (auto &[address, b] : c.blocks)
		if (mapped >= b.memory.get() && mapped < b.memory.get() + b.size)
			found = &b;
	c.trace.write(format(
	        "RUAUnMap address=0x%08x size=0x%x",
	        found != nullptr ? uint32_t(found->address + (mapped - found->memory.get())) : 0,
	        size));
	if (!valid_handle(c, rua, "RUAUnMap"))
		return;
	if (found == nullptr || found->maps == 0) {
		fault(c, "RUAUnMap of memory that is not mapped");
		return;
	}
	--found->maps;
}

const char *RMstatusToString(status s)
{
	switch (s) {
	case rua::ok:
		return "Success";
	case rua::pending:
		return "Pending";
	case rua::pending_cmd:
		return "Command in progress";
	case rua::error:
		return "Error";
	case rua::invalid_parameter:
		return "Invalid parameter";
	case rua::in_use:
		return "In use";
	case rua::not_enough_memory:
		return "Not enough memory";
	case rua::timeout:
		return "Timeout";
	case rua::not_supported:
		return "Not supported";
	default:
		return "Unknown status";
	}
}

// Takes the mutex directly: lock_chip() would power the chip on at first use, only for it to be
// done again below. Consumers are stopped first because power_on() frees what they read.
void smp86xx_emu_reset(void)
{
	chip_state &c = chip();
	std::lock_guard lock(c.mutex);
	for (auto &d : c.decoders)
		stop_consumer(d);
	// The array is still null if this is the very first call.
	for (uint32_t i = 0; c.stcs && i < max_stc_count; ++i)
		c.stcs[i].playing = false;
	power_on(c);
}

void smp86xx_emu_flush(void)
{
	chip().trace.flush();
}

// The caller frees the string with free(). Reading the report clears nothing, so the same faults
// are returned again until a reset.
char *smp86xx_emu_report(void)
{
	chip_state &c = chip();
	c.trace.flush();
	auto lock = lock_chip(c);
	std::string text;
	write_report(c, text);
	return strdup(text.c_str());
}

void smp86xx_emu_hold(bool hold)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	// lock_chip() has powered the chip on by now; otherwise the first real call would do so and
	// clear the flag again.
	c.hold = hold;
}

// Polls every millisecond with the mutex released in between, so other calls can proceed and close
// the decoder, which ends the wait with false. The FIFO is checked at least once even with a
// timeout of 0. Data left on hold or behind a stopped STC simply runs into the timeout.
bool smp86xx_emu_wait_drained(uint32_t decoder, uint32_t timeout_ms)
{
	chip_state &c = chip();
	const auto deadline =
	        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		{
			auto lock = lock_chip(c);
			if (decoder >= decoder_count ||
			    c.decoders[decoder].mode == decoder_mode::closed)
				return false;
			rua::fifo_descriptor *f = c.decoders[decoder].descriptor;
			if (std::atomic_ref<uint32_t>(f->read).load() ==
			    std::atomic_ref<uint32_t>(f->write).load())
				return true;
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

// On false the two results are left untouched, so the caller must check the return value before
// using them.
bool smp86xx_emu_fifo_offsets(uint32_t decoder, uint32_t *read_r, uint32_t *write_r)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	if (decoder >= decoder_count || c.decoders[decoder].mode == decoder_mode::closed)
		return false;
	rua::fifo_descriptor *f = c.decoders[decoder].descriptor;
	*read_r = std::atomic_ref<uint32_t>(f->read).load();
	*write_r = std::atomic_ref<uint32_t>(f->write).load();
	return true;
}

// Total since power-on; neither init nor closing and reopening sets it back.
uint64_t smp86xx_emu_consumed(uint32_t decoder)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	if (decoder >= decoder_count)
		return 0;
	// Taken after the chip mutex. The consumer takes only this one, so the order cannot lead to a
	// deadlock.
	std::lock_guard consumed_lock(c.decoders[decoder].consumed_mutex);
	return c.decoders[decoder].consumed;
}

uint32_t smp86xx_emu_decoder_gain(uint32_t decoder)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	return decoder < decoder_count ? c.decoders[decoder].gain : 0;
}

// Reads the register directly, whatever device the I2C configuration selects. Every page other
// than 8 is read as page 0.
uint8_t smp86xx_emu_hdmi_register(uint32_t page, uint32_t reg)
{
	chip_state &c = chip();
	auto lock = lock_chip(c);
	if (reg > 255)
		return 0;
	return page == 8 ? c.hdmi.page8[reg] : c.hdmi.page0[reg];
}

} // extern "C"
