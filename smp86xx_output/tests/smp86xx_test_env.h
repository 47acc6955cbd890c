// smp86xx_test_env.h — the built plug-in loaded as the daemon loads it, the emulated chip
// powered on afresh for every test, and readers for the chip's trace and capture.
#pragma once
#include "smp86xx_output.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "sdk/smp86xx_emu.h"
#include "sdk/smp86xx_rua.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qlx {

// The plug-in's module, opened once like the daemon does (immediate binding, global).
inline void *smp86xx_module()
{
	// The lambda runs on the first call only and its result is kept, nullptr included: a failed
	// load is reported once, and later callers just get nullptr. RTLD_NOW makes an unresolved
	// function fail here instead of at its first call in some test.
	static void *const handle = [] {
		const char *path = g_getenv("QLX_SMP86XX_MODULE");
		void *h = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_GLOBAL) : nullptr;
		if (h == nullptr)
			ADD_FAILURE() << "cannot load the plug-in \"" << (path ? path : "(unset)")
			              << "\": " << dlerror();
		return h;
	}();
	return handle;
}

// Gives the address of the exported object or function, so callers cast it to a pointer to the
// record or to a function type. A module that did not load and a name it lacks both give nullptr.
inline void *smp86xx_symbol(const char *name)
{
	void *module = smp86xx_module();
	return module != nullptr ? dlsym(module, name) : nullptr;
}

// 32-bit words as the trace prints payloads: little-endian hex bytes.
inline std::string words(std::initializer_list<uint32_t> values)
{
	std::string text;
	char buffer[9];
	for (uint32_t v : values)
		for (int i = 0; i < 4; ++i) {
			// Lowest byte first: 0x102 becomes "02010000".
			snprintf(buffer, sizeof(buffer), "%02x", (v >> (8 * i)) & 0xFF);
			text += buffer;
		}
	return text;
}

inline std::string hex_of(uint32_t value)
{
	char buffer[16];
	snprintf(buffer, sizeof(buffer), "0x%x", value);
	return buffer;
}

// Builds the whole text of a trace line for comparison by equality, so only calls made with
// timeout 0 can match. The module is in hex, the property in decimal, and an empty payload leaves
// a bare "in=".
inline std::string set_line(uint32_t module, uint32_t property, const std::string &in,
                            int status = rua::ok)
{
	return "RUASetProperty module=" + hex_of(module) + " property=" + std::to_string(property) +
	       " in=" + in + " timeout=0 status=" + std::to_string(status);
}

// Padded to eight digits, unlike hex_of: 0x1c gives "0x0000001c" here and "0x1c" there.
inline std::string address_of(uint32_t value)
{
	char buffer[16];
	snprintf(buffer, sizeof(buffer), "0x%08x", value);
	return buffer;
}

// One call of the trace: its name, its key=value fields, how often it was repeated.
struct trace_call {
	std::string text; // the line without the repeat count
	std::string call;
	std::vector<std::pair<std::string, std::string>> fields;
	unsigned repeat = 1;

	// The first field of that name wins. A missing key, a word without "=" and an empty value all
	// give "".
	std::string field(const char *key) const
	{
		for (const auto &[k, v] : fields)
			if (k == key)
				return v;
		return {};
	}
};

inline std::vector<trace_call> parse_trace(const std::string &path)
{
	smp86xx_emu_flush();
	std::vector<trace_call> calls;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		trace_call c;
		const size_t x = line.rfind(" x");
		// A last " x" with no "=" after it is the repeat count: "RUAFree address=0x10008000 x3"
		// gives 3 and loses its ending, while a field whose name begins with x stays a field.
		// Digits must follow, since std::stoul throws on anything else.
		if (x != std::string::npos && line.find('=', x) == std::string::npos) {
			c.repeat = unsigned(std::stoul(line.substr(x + 2)));
			line.erase(x);
		}
		c.text = line;
		std::istringstream words_in(line);
		std::string word;
		words_in >> c.call;
		while (words_in >> word) {
			const size_t eq = word.find('=');
			if (eq == std::string::npos)
				c.fields.emplace_back(word, "");
			else
				c.fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
		}
		calls.push_back(std::move(c));
	}
	return calls;
}

// A missing file reads as an empty string, just like an empty one.
inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

// Compares byte strings too long to print: their sizes and the first difference.
inline testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
	if (actual == expected)
		return testing::AssertionSuccess();
	// When one string is the start of the other, this stops at the shorter length: 3 matching
	// bytes out of 5 report the difference at 3.
	size_t i = 0;
	while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
		++i;
	return testing::AssertionFailure() << actual.size() << " bytes instead of "
	                                   << expected.size() << ", first difference at " << i;
}

// Every test starts with a chip fresh from power-on (fast consumption, four STCs, none
// busy), an empty trace and capture, and the plug-in's log lines collected.
class smp86xx_test : public ::testing::Test {
protected:
	const audio_output_plugin *plugin = nullptr;
	std::string dir;
	std::string trace_path;
	std::string capture_path;
	std::vector<std::string> log;
	// Filled by set() and handed over in init(), so settings belong before the first open().
	config_param block;
	void *data = nullptr;

	void SetUp() override
	{
		plugin = static_cast<const audio_output_plugin *>(smp86xx_symbol("smp86xx"));
		ASSERT_NE(plugin, nullptr);

		GError *error = nullptr;
		char *tmp = g_dir_make_tmp("qlx-smp86xx-XXXXXX", &error);
		const unique_gerror owned_error(error);
		ASSERT_NE(tmp, nullptr) << error->message;
		dir = tmp;
		g_free(tmp);
		trace_path = dir + "/trace";
		capture_path = dir + "/capture";

		// GLib passes a message on only if all its level bits are in the mask, so the two flags
		// are needed to collect fatal and recursive messages as well.
		handler = g_log_set_handler(
		        "smp86xx_audio",
		        GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
		        collect, &log);
		chip_env({});
	}

	void TearDown() override
	{
		// Finished while the handler is still installed, so log lines from the shutdown are
		// collected too. The files go before the directory, as g_rmdir removes only an empty one.
		if (data != nullptr)
			plugin->finish(data);
		data = nullptr;
		g_log_remove_handler("smp86xx_audio", handler);
		for (const char *var : emu_variables)
			g_unsetenv(var);
		smp86xx_emu_reset();
		g_unlink(trace_path.c_str());
		g_unlink(capture_path.c_str());
		g_rmdir(dir.c_str());
	}

	// Powers the chip on again with these variables on top of the defaults.
	void chip_env(std::initializer_list<std::pair<const char *, const char *>> vars)
	{
		// Clearing first keeps a variable from an earlier call out of this one. `vars` comes after
		// the defaults to override them, and the reset comes last, with the environment complete.
		for (const char *var : emu_variables)
			g_unsetenv(var);
		g_setenv("QLX_EMU_TRACE", trace_path.c_str(), true);
		g_setenv("QLX_EMU_CAPTURE", capture_path.c_str(), true);
		g_setenv("QLX_EMU_FAST", "1", true);
		for (const auto &[name, value] : vars)
			g_setenv(name, value, true);
		smp86xx_emu_reset();
	}

	void set(const char *name, const char *value)
	{
		GError *error = nullptr;
		ASSERT_TRUE(config_add_block_param(&block, name, value, 1, &error))
		        << error->message;
	}

	void init()
	{
		ASSERT_EQ(data, nullptr);
		GError *error = nullptr;
		data = plugin->init(nullptr, &block, &error);
		ASSERT_NE(data, nullptr);
	}

	// Opens with `format`, which the plug-in may change; the error's message or "".
	std::string open(audio_format &format)
	{
		// A second open after close() reuses the same instance; only the first one initialises it.
		if (data == nullptr)
			init();
		GError *error = nullptr;
		if (plugin->open(data, &format, &error)) {
			EXPECT_EQ(error, nullptr);
			return "";
		}
		const unique_gerror owned(error);
		if (error == nullptr) {
			ADD_FAILURE() << "open failed without an error";
			return "(no error)";
		}
		EXPECT_EQ(g_quark_to_string(error->domain), std::string("smp86xx_output"));
		EXPECT_EQ(error->code, 0);
		return error->message;
	}

	// Whatever the plug-in changes in the format is lost here; a test that checks it needs the
	// other overload.
	std::string open(uint32_t rate, uint8_t bits, uint8_t channels)
	{
		audio_format format{rate, bits, channels, false};
		return open(format);
	}

	// Expects the plug-in to take the whole chunk in a single call, even one larger than the FIFO.
	void play(const std::string &bytes)
	{
		GError *error = nullptr;
		EXPECT_EQ(plugin->play(data, bytes.data(), bytes.size(), &error), bytes.size());
		EXPECT_EQ(error, nullptr);
	}

	void close() { plugin->close(data); }

	std::vector<trace_call> trace() { return parse_trace(trace_path); }

	// One line for each entry of trace(), in the same order, so trace().size() taken earlier is
	// the index of the first line added since, provided that line did not merely raise a repeat
	// count.
	std::vector<std::string> trace_lines()
	{
		std::vector<std::string> lines;
		for (const auto &c : trace())
			lines.push_back(c.repeat > 1 ? c.text + " x" + std::to_string(c.repeat)
			                             : c.text);
		return lines;
	}

	// What the chip still holds, and what it saw misused.
	static std::string report()
	{
		char *text = smp86xx_emu_report();
		std::string result(text);
		free(text);
		return result;
	}

	bool logged(const std::string &line) const
	{
		for (const auto &l : log)
			if (l == line)
				return true;
		return false;
	}

	// The same size and seed give the same bytes. They come from bits 16 to 23 of a generator
	// modulo 2^32, whose low byte alone would repeat every 256 steps and hide data displaced by a
	// multiple of that, such as a whole 4096-byte FIFO.
	static std::string pattern(size_t size, unsigned seed)
	{
		std::string bytes(size, '\0');
		uint32_t x = seed * 2654435761u + 1;
		for (auto &b : bytes) {
			x = x * 1103515245u + 12345u;
			b = char(x >> 16);
		}
		return bytes;
	}

private:
	// Both chip_env() and TearDown() clear exactly these, so a variable passed to chip_env() must
	// be listed here or it leaks into later tests.
	static constexpr const char *emu_variables[] = {
	        "QLX_EMU_TRACE",     "QLX_EMU_CAPTURE",  "QLX_EMU_FAST",
	        "QLX_EMU_STC_COUNT", "QLX_EMU_STC_BUSY", "QLX_EMU_ENGINE_MEM",
	        "QLX_EMU_TMDS",      "QLX_EMU_REPORT",   "QLX_EMU_FAIL",
	};

	static void collect(const gchar *, GLogLevelFlags, const gchar *message, gpointer user)
	{
		static_cast<std::vector<std::string> *>(user)->push_back(message);
	}

	guint handler = 0;
};

} // namespace qlx
