// mad_bench.cpp — the daemon's MP3 path: a five-minute 44.1 kHz stereo lame file read by
// the "mad" plug-in in the decoder thread, through the decoder API into chunks of the
// player's default pool that this thread takes out and returns at once, as the player
// does ("mad_decode"); baseline: a bare libmad loop over the file in memory, converting
// to the same 24-bit samples ("mad_decode/baseline"). CPU time of the whole process,
// both threads counted; beside it the process's context switches per iteration
// ("switches") and the decoder thread's CPU time ("decoder_ms").
#define G_LOG_DOMAIN "bench"
#include "core/conf.h"
#include "core/notify.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/decoder_list.h"
#include "decoder/mad_plugin.h"
#include "input/file_input_plugin.h"
#include "input/input_stream.h"
#include "player/decoder_control.h"
#include "player/decoder_thread.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include "decode_bench.h"

#include <benchmark/benchmark.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <mad.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using qlx::bench::context_switches;
using qlx::bench::count_decoder_time;
using qlx::bench::count_switches;
using qlx::bench::thread_cpu_seconds;

constexpr double seconds = 300;

// What the player allocates with the default "audio_buffer_size".
constexpr unsigned buffer_chunks = 512;

// Made once per run with Debian's sox and lame, removed at exit; empty when they failed.
struct temp_mp3 {
	std::string dir, path;

	temp_mp3()
	{
		char *made = g_dir_make_tmp("qlx-mad-bench-XXXXXX", nullptr);
		if (made == nullptr)
			return;
		dir = made;
		g_free(made);

		const std::string base = dir + "/sweep";
		const std::string command =
		        "sox -q -n -r 44100 -c 2 -b 16 '" + base + ".wav' synth " +
		        std::to_string(seconds) + " sine 300-3000 sine 3000-300 vol 0.5 && " +
		        "lame --quiet -b 192 '" + base + ".wav' '" + base + ".mp3'";
		if (system(command.c_str()) == 0)
			path = base + ".mp3";
		g_remove((base + ".wav").c_str());
	}

	~temp_mp3()
	{
		if (!path.empty())
			g_remove(path.c_str());
		if (!dir.empty())
			g_rmdir(dir.c_str());
	}
};

const std::string &mp3_path()
{
	static const temp_mp3 file;
	return file.path;
}

std::string read_file(const std::string &path)
{
	gchar *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
		return {};
	std::string bytes(contents, length);
	g_free(contents);
	return bytes;
}

const qlx::decoder_plugin *const plugins[] = {&qlx::mad_decoder_plugin, nullptr};
const qlx::input_plugin *const inputs[] = {&qlx::file_input_plugin, nullptr};

// Everything the decoder thread needs, set up once.
struct pipeline {
	qlx::notify player_notify;
	qlx::music_buffer *buffer = nullptr;
	qlx::music_pipe *pipe = nullptr;
	qlx::song *song = nullptr;

	explicit pipeline(const std::string &path)
	{
		qlx::config_global_init();
		qlx::tag_pool_init();
		qlx::tag_lib_init();
		qlx::path_set_fs_charset("UTF-8");
		qlx::decoder_plugin_replace_list(plugins);
		qlx::decoder_plugin_init_all();
		qlx::input_stream_replace_plugins(inputs);
		qlx::input_stream_global_init();

		qlx::notify_init(player_notify);
		qlx::dc_init();
		buffer = qlx::music_buffer_new(buffer_chunks);
		pipe = qlx::music_pipe_new();
		qlx::dc.buffer = buffer;
		qlx::dc.pipe = pipe;
		qlx::decoder_thread_start(player_notify);
		song = qlx::song_file_new(path.c_str(), nullptr);
	}

	~pipeline()
	{
		qlx::dc_quit();
		take_chunks();
		qlx::music_pipe_free(pipe);
		qlx::music_buffer_free(buffer);
		qlx::dc_deinit();
		qlx::notify_deinit(player_notify);
		qlx::song_free(song);
		qlx::input_stream_global_finish();
		qlx::input_stream_replace_plugins(nullptr);
		qlx::decoder_plugin_deinit_all();
		qlx::decoder_plugin_replace_list(nullptr);
		qlx::tag_pool_deinit();
		qlx::path_global_finish();
		qlx::config_global_finish();
	}

	size_t take_chunks()
	{
		size_t bytes = 0;
		while (qlx::music_chunk *chunk = qlx::music_pipe_shift(pipe)) {
			bytes += chunk->length;
			benchmark::DoNotOptimize(chunk->data);
			qlx::music_buffer_return(buffer, chunk);
			const std::lock_guard lock(qlx::dc.mutex);
			qlx::dc.cond.notify_one();
		}
		return bytes;
	}

	// Decodes the song once; the PCM bytes received.
	size_t play()
	{
		qlx::dc_start(player_notify, song);
		size_t bytes = 0;
		for (;;) {
			bytes += take_chunks();
			bool idle;
			{
				const std::lock_guard lock(qlx::dc.mutex);
				idle = qlx::decoder_is_idle();
			}
			if (idle) {
				qlx::dc_command_wait(player_notify);
				return bytes + take_chunks();
			}
			qlx::notify_wait(player_notify);
		}
	}
};

void mad_decode_path(benchmark::State &state)
{
	if (mp3_path().empty()) {
		state.SkipWithError("sox or lame failed");
		return;
	}

	pipeline p(mp3_path());
	size_t bytes = 0;
	size_t first = 0;
	const double switches = context_switches();
	const double decoder_time = thread_cpu_seconds(qlx::dc.thread);
	for (auto _ : state) {
		const size_t played = p.play();
		if (played == 0 || (first != 0 && played != first)) {
			state.SkipWithError("decoded a different amount of PCM");
			break;
		}
		first = played;
		bytes += played;
	}
	count_switches(state, switches);
	count_decoder_time(state, decoder_time);
	state.SetBytesProcessed(int64_t(bytes));
}

void mad_decode_path_baseline(benchmark::State &state)
{
	if (mp3_path().empty()) {
		state.SkipWithError("sox or lame failed");
		return;
	}

	const std::string bytes = read_file(mp3_path()) + std::string(MAD_BUFFER_GUARD, '\0');
	size_t produced = 0;
	const double switches = context_switches();
	for (auto _ : state)
		produced += qlx::bench::bare_mad_decode(bytes);
	count_switches(state, switches);
	state.SetBytesProcessed(int64_t(produced));
}

} // namespace

BENCHMARK(mad_decode_path)
        ->Name("mad_decode")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(mad_decode_path_baseline)
        ->Name("mad_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
