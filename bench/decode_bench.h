// decode_bench.h — what the decoder benchmarks share: their input songs, their counters,
// the player's side of the decoder thread, and the plainest decode loops of libmad and
// libFLAC, the baselines the daemon's path is measured against.
#pragma once
#include "core/conf.h"
#include "core/notify.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/decoder_list.h"
#include "decoder/mad_plugin.h"
#include "input/input_stream.h"
#include "player/decoder_control.h"
#include "player/decoder_output_format.h"
#include "player/decoder_thread.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <mad.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlx::bench {

constexpr unsigned seconds = 300;
constexpr int64_t pcm_bytes_16 = int64_t(seconds) * 44100 * 4; // of 16-bit stereo

// The build directory: the benchmarks live in <build>/bench.
inline std::string build_dir()
{
	char *exe = g_file_read_link("/proc/self/exe", nullptr);
	if (exe == nullptr)
		return ".";
	char *bench = g_path_get_dirname(exe);
	char *build = g_path_get_dirname(bench);
	std::string dir = build;
	g_free(build);
	g_free(bench);
	g_free(exe);
	return dir;
}

inline std::string read_file(const std::string &path)
{
	gchar *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
		return {};
	std::string bytes(contents, length);
	g_free(contents);
	return bytes;
}

// The two five-minute 44.1 kHz stereo songs, made once with Debian's sox, lame and flac
// and kept under the build directory for later runs: a sweep as a 192 kbit/s MP3, pink
// noise under a tone (about as hard to compress as music) as FLAC. Empty paths when
// that failed.
inline const char *const mp3_name = "five_minutes.mp3";
inline const char *const flac_name = "five_minutes.flac";

struct inputs {
	std::string dir, mp3, flac;

	inputs()
	{
		const std::string candidate = build_dir() + "/playback-input";
		const std::string mp3_path = candidate + "/" + mp3_name;
		const std::string flac_path = candidate + "/" + flac_name;
		if (access(mp3_path.c_str(), R_OK) != 0 || access(flac_path.c_str(), R_OK) != 0) {
			g_mkdir_with_parents(candidate.c_str(), 0755);
			// Made aside and renamed, so that an interrupted run leaves no half file.
			const std::string s = std::to_string(seconds);
			const std::string command =
			        "cd '" + candidate + "' && " +
			        "sox -q -n -r 44100 -c 2 -b 16 sweep.wav synth " + s +
			        " sine 300-3000 sine 3000-300 vol 0.5 && "
			        "lame --quiet -b 192 sweep.wav part.mp3 && mv part.mp3 " +
			        mp3_name + " && rm -f sweep.wav && " +
			        "sox -R -n -r 44100 -b 16 -c 2 noise.wav synth " + s +
			        " pinknoise synth sine mix 440 gain -6 && "
			        "flac -s -f -o part.flac noise.wav && mv part.flac " + flac_name +
			        " && rm -f noise.wav";
			if (system(command.c_str()) != 0)
				return;
		}
		dir = candidate;
		mp3 = mp3_path;
		flac = flac_path;
	}
};

inline const inputs &the_inputs()
{
	static const inputs files;
	return files;
}

// A five-minute input beside the others, made once by `command` (run in their
// directory, writing part.<suffix>, then renamed) and kept for later runs; empty when
// that failed.
inline std::string made_input(const std::string &name, const std::string &command)
{
	const std::string dir = build_dir() + "/playback-input";
	const std::string path = dir + "/" + name;
	if (access(path.c_str(), R_OK) == 0)
		return path;

	g_mkdir_with_parents(dir.c_str(), 0755);
	const std::string part = "part" + name.substr(name.rfind('.'));
	const std::string full = "cd '" + dir + "' && " + command + " && mv " + part + " " + name;
	return system(full.c_str()) == 0 ? path : std::string();
}

// Pink noise under a tone, as the FLAC input, as sox makes it.
inline std::string five_minutes_of_noise(const char *output)
{
	return "sox -R -n -r 44100 -b 16 -c 2 " + std::string(output) + " synth " +
	       std::to_string(seconds) + " pinknoise synth sine mix 440 gain -6";
}

// Voluntary and involuntary, of every thread of the process: each time the consumer
// sleeps until the decoder wakes it costs both threads time in the kernel, which an
// instruction count does not see.
inline double context_switches()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return double(usage.ru_nvcsw + usage.ru_nivcsw);
}

inline void count_switches(benchmark::State &state, double before)
{
	state.counters["switches"] =
	        benchmark::Counter(context_switches() - before, benchmark::Counter::kAvgIterations);
}

// CPU seconds of one thread so far; 0 if the clock cannot be read.
inline double thread_cpu_seconds(std::thread &thread)
{
	clockid_t clock;
	timespec now{};
	if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
	    clock_gettime(clock, &now) != 0)
		return 0;
	return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The decoder thread's share of the process CPU time, in ms per iteration: what is
// left is the consumer's.
inline void count_decoder_time(benchmark::State &state, double before)
{
	state.counters["decoder_ms"] =
	        benchmark::Counter(1000 * (thread_cpu_seconds(qlx::dc.thread) - before),
	                           benchmark::Counter::kAvgIterations);
}

// libmad's stream, frame and synth calls over `bytes` (the file followed by
// MAD_BUFFER_GUARD zero bytes), with the plug-in's 24-bit conversion. Returns the PCM
// bytes produced.
inline size_t bare_mad_decode(const std::string &bytes)
{
	std::vector<int32_t> out(1152 * 2);
	size_t produced = 0;
	mad_stream stream;
	mad_frame frame;
	mad_synth synth;
	mad_stream_init(&stream);
	mad_stream_options(&stream, MAD_OPTION_IGNORECRC);
	mad_frame_init(&frame);
	mad_synth_init(&synth);
	mad_stream_buffer(&stream, reinterpret_cast<const unsigned char *>(bytes.data()),
	                  bytes.size());

	for (;;) {
		if (mad_frame_decode(&frame, &stream) != 0) {
			if (MAD_RECOVERABLE(stream.error))
				continue;
			break;
		}
		mad_synth_frame(&synth, &frame);
		const mad_pcm &pcm = synth.pcm;
		int32_t *dest = out.data();
		for (unsigned i = 0; i < pcm.length; ++i)
			for (unsigned c = 0; c < pcm.channels; ++c)
				*dest++ = qlx::mad_sample_to_24(pcm.samples[c][i]);
		benchmark::DoNotOptimize(out.data());
		produced += size_t(pcm.length) * pcm.channels * sizeof(int32_t);
	}

	mad_frame_finish(&frame);
	mad_stream_finish(&stream);
	return produced;
}

// libFLAC reading a 16-bit stereo file itself, as the plug-in's file decoder does, and
// interleaving each frame. False when libFLAC fails.
inline bool bare_flac_decode(const char *path)
{
	struct sink {
		std::vector<int16_t> pcm;
	} s;

	const auto write = [](const FLAC__StreamDecoder *, const FLAC__Frame *frame,
	                      const FLAC__int32 *const buf[],
	                      void *data) -> FLAC__StreamDecoderWriteStatus {
		auto &pcm = static_cast<sink *>(data)->pcm;
		const unsigned n = frame->header.blocksize;
		pcm.resize(size_t(n) * 2);
		int16_t *dest = pcm.data();
		for (unsigned i = 0; i < n; ++i) {
			*dest++ = int16_t(buf[0][i]);
			*dest++ = int16_t(buf[1][i]);
		}
		benchmark::DoNotOptimize(pcm.data());
		benchmark::ClobberMemory();
		return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
	};
	const auto metadata = [](const FLAC__StreamDecoder *, const FLAC__StreamMetadata *,
	                         void *) {};
	const auto error = [](const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus,
	                      void *) {};

	FLAC__StreamDecoder *fd = FLAC__stream_decoder_new();
	const bool ok = FLAC__stream_decoder_init_file(fd, path, write, metadata, error, &s) ==
	                        FLAC__STREAM_DECODER_INIT_STATUS_OK &&
	                FLAC__stream_decoder_process_until_end_of_stream(fd);
	FLAC__stream_decoder_delete(fd);
	return ok;
}

// The player's default pool: decoded PCM lands in this many chunks in turn.
constexpr unsigned pool_chunks = 512;

// The player's side of the decoder thread: the default pool of 512 chunks, the pipe,
// and a consumer that sleeps until a quarter of the pool is decoded (or the song
// ends) and then gives every chunk back at once, waking the decoder once for them.
class decoder_rig {
	notify player_notify;
	music_buffer *buffer = nullptr;
	music_pipe *pipe = nullptr;

	static constexpr unsigned batch = 128;

	size_t take_chunks()
	{
		size_t bytes = 0;
		while (music_chunk *chunk = music_pipe_shift(pipe)) {
			bytes += chunk->length;
			benchmark::DoNotOptimize(chunk->data);
			music_buffer_return(buffer, chunk);
		}
		// As the player wakes the decoder: after letting the mutex go.
		{
			const std::lock_guard lock(dc.mutex);
		}
		dc.cond.notify_one();
		return bytes;
	}

public:
	// Decodes with `plugins` only, reading through every input plug-in.
	explicit decoder_rig(const decoder_plugin *const *plugins)
	{
		config_global_init();
		tag_pool_init();
		tag_lib_init();
		path_set_fs_charset("UTF-8");
		decoder_plugin_replace_list(plugins);
		decoder_plugin_init_all();
		input_stream_global_init();
		decoder_set_output_format_source(nullptr);

		notify_init(player_notify);
		dc_init();
		buffer = music_buffer_new(pool_chunks);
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
		decoder_plugin_replace_list(nullptr);
		tag_pool_deinit();
		path_global_finish();
		config_global_finish();
	}

	decoder_rig(const decoder_rig &) = delete;
	decoder_rig &operator=(const decoder_rig &) = delete;

	// Decodes the song once; the PCM bytes received.
	size_t play(const song *s)
	{
		dc_start(player_notify, s);
		size_t bytes = 0;
		for (;;) {
			bytes += take_chunks();
			// Asked before looking at the decoder: a push after that wakes us.
			if (music_pipe_wake_at(pipe, batch))
				continue;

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
};

// Plays the song at `path` with `plugins` once per iteration through the decoder thread
// into a decoder_rig; every run must give the same amount of PCM, at least `min_bytes`.
inline void run_decode_path(benchmark::State &state, const decoder_plugin *const *plugins,
                            const std::string &path, size_t min_bytes = 1)
{
	decoder_rig rig(plugins);
	song *s = song_file_new(path.c_str(), nullptr);
	size_t bytes = 0;
	size_t first = 0;
	const double switches = context_switches();
	const double decoder_time = thread_cpu_seconds(dc.thread);
	for (auto _ : state) {
		const size_t played = rig.play(s);
		if (played < min_bytes || (first != 0 && played != first)) {
			state.SkipWithError("decoded a different amount of PCM");
			break;
		}
		first = played;
		bytes += played;
	}
	count_switches(state, switches);
	count_decoder_time(state, decoder_time);
	song_free(s);
	state.SetBytesProcessed(int64_t(bytes));
}

// The baseline of run_decode_path: `decode` (the PCM bytes a bare library loop made of the
// file, or -1 when the library failed) once per iteration.
inline void decode_baseline(benchmark::State &state, const std::string &path, const char *missing,
                            int64_t (*decode)(const char *path))
{
	if (path.empty()) {
		state.SkipWithError(missing);
		return;
	}

	const double switches = context_switches();
	for (auto _ : state) {
		if (decode(path.c_str()) != pcm_bytes_16) {
			state.SkipWithError("the library failed or decoded the wrong amount of PCM");
			break;
		}
	}
	count_switches(state, switches);
	state.SetBytesProcessed(int64_t(state.iterations()) * pcm_bytes_16);
}

} // namespace qlx::bench
