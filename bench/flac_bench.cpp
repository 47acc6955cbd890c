// flac_bench.cpp — CPU time (all threads) to decode five minutes of 44.1 kHz 16-bit
// stereo FLAC through the decoder thread, the "flac" plug-in and the decoder API into
// a sink that gives every chunk back at once ("flac_decode"), against a bare libFLAC
// loop that decodes and interleaves the same file ("flac_decode/baseline"). Beside the
// CPU time: the process's context switches per iteration ("switches") and the decoder
// thread's CPU time ("decoder_ms").
#define G_LOG_DOMAIN "bench"
#include "core/conf.h"
#include "core/notify.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/decoder_list.h"
#include "input/input_stream.h"
#include "player/decoder_control.h"
#include "player/decoder_output_format.h"
#include "player/decoder_thread.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include "decode_bench.h"

#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using qlx::bench::context_switches;
using qlx::bench::count_decoder_time;
using qlx::bench::count_switches;
using qlx::bench::thread_cpu_seconds;

using namespace qlx;

constexpr unsigned seconds = 300;
constexpr int64_t pcm_bytes = int64_t(seconds) * 44100 * 4;

// The file, made once per run in a temporary directory and removed at exit.
struct bench_file {
	std::string dir;
	std::string path;
	bool ok = false;

	bench_file()
	{
		char *tmp = g_dir_make_tmp("qlx-flac-bench-XXXXXX", nullptr);
		if (tmp == nullptr)
			return;
		dir = tmp;
		g_free(tmp);
		path = dir + "/five_minutes.flac";

		// Pink noise under a tone: about as hard to compress as music.
		const std::string command = "cd '" + dir +
		                            "' && sox -R -n -r 44100 -b 16 -c 2 in.wav synth " +
		                            std::to_string(seconds) +
		                            " pinknoise synth sine mix 440 gain -6 && flac -s -f "
		                            "-o five_minutes.flac in.wav"
		                            " && rm in.wav";
		ok = system(command.c_str()) == 0;
	}

	~bench_file()
	{
		if (!dir.empty()) {
			const std::string command = "rm -rf '" + dir + "'";
			if (system(command.c_str()) != 0)
				fprintf(stderr, "cannot remove %s\n", dir.c_str());
		}
	}
};

const bench_file &the_file()
{
	static const bench_file file;
	return file;
}

// The player's side: the pool, the pipe and the decoder thread, set up once.
struct decoder_rig {
	notify player_notify;
	music_buffer *buffer = nullptr;
	music_pipe *pipe = nullptr;

	decoder_rig()
	{
		config_global_init();
		tag_pool_init();
		tag_lib_init();
		path_set_fs_charset("UTF-8");
		decoder_plugin_init_all();
		input_stream_global_init();
		decoder_set_output_format_source(nullptr);

		notify_init(player_notify);
		dc_init();
		buffer = music_buffer_new(512);
		pipe = music_pipe_new();
		dc.buffer = buffer;
		dc.pipe = pipe;
		decoder_thread_start(player_notify);
	}

	// The decoder thread must be gone before `dc` is destroyed at exit.
	~decoder_rig()
	{
		dc_stop(player_notify);
		dc_quit();
		take_chunks();
		music_pipe_free(pipe);
		music_buffer_free(buffer);
		dc_deinit();
		notify_deinit(player_notify);
		input_stream_global_finish();
		decoder_plugin_deinit_all();
		tag_pool_deinit();
		path_global_finish();
		config_global_finish();
	}

	decoder_rig(const decoder_rig &) = delete;
	decoder_rig &operator=(const decoder_rig &) = delete;

	// Returns every chunk as soon as it arrives; the number of PCM bytes seen.
	int64_t play(const song *s)
	{
		int64_t bytes = 0;
		dc_start(player_notify, s);
		for (;;) {
			bytes += take_chunks();

			bool idle;
			{
				const std::lock_guard lock(dc.mutex);
				idle = decoder_is_idle();
			}
			if (idle) {
				dc_command_wait(player_notify);
				return bytes + take_chunks();
			}
			notify_wait(player_notify);
		}
	}

	int64_t take_chunks()
	{
		int64_t bytes = 0;
		while (music_chunk *chunk = music_pipe_shift(pipe)) {
			bytes += chunk->length;
			music_buffer_return(buffer, chunk);

			const std::lock_guard lock(dc.mutex);
			dc.cond.notify_one();
		}
		return bytes;
	}
};

decoder_rig &the_rig()
{
	static decoder_rig rig;
	return rig;
}

void flac_decode(benchmark::State &state)
{
	const bench_file &file = the_file();
	if (!file.ok) {
		state.SkipWithError("cannot make the FLAC file with sox and flac");
		return;
	}

	decoder_rig &rig = the_rig();
	song *s = song_file_new(file.path.c_str(), nullptr);
	const double switches = context_switches();
	const double decoder_time = thread_cpu_seconds(dc.thread);
	for (auto _ : state) {
		const int64_t bytes = rig.play(s);
		if (bytes != pcm_bytes) {
			state.SkipWithError("decoded the wrong amount of PCM");
			break;
		}
	}
	count_switches(state, switches);
	count_decoder_time(state, decoder_time);
	song_free(s);
	state.SetBytesProcessed(int64_t(state.iterations()) * pcm_bytes);
}

// libFLAC reading the file itself, as the plug-in's file decoder does.
void flac_decode_baseline(benchmark::State &state)
{
	const bench_file &file = the_file();
	if (!file.ok) {
		state.SkipWithError("cannot make the FLAC file with sox and flac");
		return;
	}

	const double switches = context_switches();
	for (auto _ : state) {
		if (!qlx::bench::bare_flac_decode(file.path.c_str())) {
			state.SkipWithError("libFLAC failed");
			break;
		}
	}
	count_switches(state, switches);
	state.SetBytesProcessed(int64_t(state.iterations()) * pcm_bytes);
}

BENCHMARK(flac_decode)->Name("flac_decode")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(flac_decode_baseline)
        ->Name("flac_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);

} // namespace
