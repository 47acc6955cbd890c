// plugin_test_env.h — a real decoder plug-in driven through the decoder thread and the
// decoder API into a music pipe, on the fixtures of one tests/fixtures generator: local
// files, "test://host/NAME" (a remote stream that cannot seek) and "seekable://NAME" (a
// remote URI over a seekable stream), the plug-in's log lines, and the fixtures' raw
// PCM as the decoder API receives it.
#pragma once
#include "unit/player/decoder_test_env.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qlx::test {

inline std::string fixture_path(const std::string &dir, const std::string &name)
{
	const char *fixtures = g_getenv("QLX_FIXTURES");
	if (fixtures == nullptr) {
		ADD_FAILURE() << "QLX_FIXTURES is not set";
		return name;
	}
	return std::string(fixtures) + "/" + dir + "/" + name;
}

inline std::string read_bytes(const std::string &path)
{
	gchar *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
		ADD_FAILURE() << "cannot read " << path;
		return {};
	}
	const unique_gchar owned(contents);
	return std::string(contents, length);
}

// Raw signed little-endian samples of `bits` as the decoder API takes them: host order,
// 24-bit samples sign-extended into 32-bit words.
inline std::vector<uint8_t> host_pcm(const std::string &bytes, unsigned bits)
{
	const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
	std::vector<uint8_t> pcm;
	const auto append = [&pcm](const auto v) {
		const auto *b = reinterpret_cast<const uint8_t *>(&v);
		pcm.insert(pcm.end(), b, b + sizeof(v));
	};

	if (bits == 8)
		return std::vector<uint8_t>(p, p + bytes.size());
	if (bits == 16)
		for (size_t i = 0; i + 1 < bytes.size(); i += 2)
			append(int16_t(p[i] | p[i + 1] << 8));
	else if (bits == 24)
		for (size_t i = 0; i + 2 < bytes.size(); i += 3)
			append(int32_t(uint32_t(p[i]) << 8 | uint32_t(p[i + 1]) << 16 |
			               uint32_t(p[i + 2]) << 24) >>
			       8);
	else
		for (size_t i = 0; i + 3 < bytes.size(); i += 4)
			append(int32_t(uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 |
			               uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24));
	return pcm;
}

inline std::vector<int16_t> as_samples16(const std::vector<uint8_t> &pcm)
{
	std::vector<int16_t> samples(pcm.size() / 2);
	memcpy(samples.data(), pcm.data(), samples.size() * 2);
	return samples;
}

// "seekable://NAME": the fixture file NAME of fixture_dir, opened by the counting file
// plug-in, which takes the stream over.
inline std::string seekable_fixture_dir;

inline bool seekable_open(input_stream *is, const char *uri)
{
	static constexpr char prefix[] = "seekable://";
	if (!g_str_has_prefix(uri, prefix))
		return false;
	return counting_file_open(
	        is, fixture_path(seekable_fixture_dir, uri + strlen(prefix)).c_str());
}

inline constexpr input_plugin seekable_plugin = {
        .name = "seekable",
        .open = seekable_open,
        .close = counting_file_close,
        .read = counting_file_read,
        .eof = counting_file_eof,
        .seek = counting_file_seek,
};

inline const input_plugin *const plugin_test_inputs[] = {&counting_file_plugin, &remote_plugin,
                                                         &seekable_plugin, nullptr};

struct log_line {
	GLogLevelFlags level;
	std::string message;
};

class plugin_test : public decoder_test {
protected:
	// The fixtures of `dir`, decoded by `plugins`; log lines of `domain` collected.
	plugin_test(const char *dir, const decoder_plugin *const *plugins, const char *domain)
	    : fixture_dir(dir), plugin_list(plugins), log_domain(domain)
	{
	}

	void SetUp() override
	{
		decoder_test::SetUp();
		seekable_fixture_dir = fixture_dir;
		input_stream_global_finish();
		input_stream_replace_plugins(plugin_test_inputs);
		input_stream_global_init();
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(plugin_list);
		decoder_plugin_init_all();
		log_handler = g_log_set_handler(log_domain, GLogLevelFlags(G_LOG_LEVEL_MASK),
		                                collect_log, this);
	}

	void TearDown() override
	{
		decoder_test::TearDown();
		g_log_remove_handler(log_domain, log_handler);
	}

	static void collect_log(const gchar *, GLogLevelFlags level, const gchar *message,
	                        gpointer data)
	{
		auto *self = static_cast<plugin_test *>(data);
		const std::lock_guard lock(self->log_mutex);
		self->logs.push_back({level, message});
	}

	// The warnings and criticals logged so far.
	std::vector<std::string> warnings()
	{
		const std::lock_guard lock(log_mutex);
		std::vector<std::string> lines;
		for (const log_line &l : logs)
			if ((l.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) != 0)
				lines.push_back(l.message);
		return lines;
	}

	bool logged_debug(const std::string &message)
	{
		const std::lock_guard lock(log_mutex);
		for (const log_line &l : logs)
			if ((l.level & G_LOG_LEVEL_DEBUG) != 0 && l.message == message)
				return true;
		return false;
	}

	void clear_logs()
	{
		const std::lock_guard lock(log_mutex);
		logs.clear();
	}

	std::string path(const std::string &name) const { return fixture_path(fixture_dir, name); }

	std::string contents(const std::string &name) const { return read_bytes(path(name)); }

	// A song: the local file, "test://host/NAME" or "seekable://NAME".
	song *fixture_song(const std::string &name, const std::string &scheme = "")
	{
		if (scheme.empty()) {
			songs.push_back(song_file_new(path(name).c_str(), nullptr));
			return songs.back();
		}
		if (scheme == "test")
			remote.content = contents(name);
		const std::string uri = scheme == "test" ? "test://host/" + name : scheme + "://" + name;
		return remote_song(uri.c_str());
	}

	void play(song *s)
	{
		received.clear();
		dc_start(player_notify, s);
		drain();
	}

	// Starts the song and lets the decoder fill n chunks, so that it is in the middle.
	void start_and_fill(song *s, unsigned n)
	{
		received.clear();
		dc_start(player_notify, s);
		while (!music_pipe_wake_at(pipe, n) && state() != DECODE_STATE_STOP &&
		       state() != DECODE_STATE_ERROR)
			notify_wait(player_notify);
	}

	// The chunks' time stamps against the frames before them: each chunk starts with
	// the first sample of a block handed to decoder_data, so its time is that
	// sample's, up to `slack` seconds (the block's start lying in the chunk before).
	void expect_times_follow_the_samples(const audio_format &format, double base, double slack)
	{
		const unsigned frame_size = audio_format_frame_size(format);
		uint64_t frames = 0;
		for (const received_chunk &r : received) {
			if (r.data.empty())
				continue;
			const double exact = base + double(frames) / format.sample_rate;
			EXPECT_LE(r.time, exact + 1e-4);
			EXPECT_GE(r.time, exact - slack - 1e-4);
			frames += r.data.size() / frame_size;
		}
	}

	const char *fixture_dir;
	const decoder_plugin *const *plugin_list;
	const char *log_domain;

	guint log_handler = 0;
	std::mutex log_mutex;
	std::vector<log_line> logs; // guarded by log_mutex
};

} // namespace qlx::test
