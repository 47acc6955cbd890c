// vorbis_bench.cpp — CPU time (all threads) to decode five minutes of 44.1 kHz stereo Ogg
// Vorbis (oggenc's quality 4) through the decoder thread, the "vorbis" plug-in and the
// decoder API into a consumer that gives every chunk back at once ("vorbis_decode"),
// against a bare Tremor loop of ov_read over the same file ("vorbis_decode/baseline").
// Beside the CPU time: the process's context switches per iteration ("switches") and
// the decoder thread's CPU time ("decoder_ms").
#define G_LOG_DOMAIN "bench"
#include "decoder/vorbis_plugin.h"

#include "decode_bench.h"

#include <benchmark/benchmark.h>
#include <tremor/ivorbisfile.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using namespace qlx::bench;

const qlx::decoder_plugin *const plugins[] = {&qlx::vorbis_decoder_plugin, nullptr};

const std::string &ogg_input()
{
	static const std::string path = made_input(
	        "five_minutes.ogg", five_minutes_of_noise("noise.wav") +
	                                    " && oggenc -Q -q 4 -o part.ogg noise.wav && rm -f noise.wav");
	return path;
}

void vorbis_decode(benchmark::State &state)
{
	const std::string &path = ogg_input();
	if (path.empty()) {
		state.SkipWithError("cannot make the Ogg Vorbis file with sox and oggenc");
		return;
	}

	decoder_rig rig(plugins);
	qlx::song *s = qlx::song_file_new(path.c_str(), nullptr);
	const double switches = context_switches();
	const double decoder_time = thread_cpu_seconds(qlx::dc.thread);
	for (auto _ : state) {
		if (int64_t(rig.play(s)) != pcm_bytes_16) {
			state.SkipWithError("decoded the wrong amount of PCM");
			break;
		}
	}
	count_switches(state, switches);
	count_decoder_time(state, decoder_time);
	qlx::song_free(s);
	state.SetBytesProcessed(int64_t(state.iterations()) * pcm_bytes_16);
}

// Tremor reading the file through stdio, in blocks of the plug-in's size.
void vorbis_decode_baseline(benchmark::State &state)
{
	const std::string &path = ogg_input();
	if (path.empty()) {
		state.SkipWithError("cannot make the Ogg Vorbis file with sox and oggenc");
		return;
	}

	const double switches = context_switches();
	for (auto _ : state) {
		FILE *fp = fopen(path.c_str(), "rb");
		OggVorbis_File vf;
		if (fp == nullptr || ov_open(fp, &vf, nullptr, 0) < 0) {
			state.SkipWithError("Tremor cannot open the file");
			break;
		}
		char pcm[4096];
		int64_t bytes = 0;
		int section;
		for (long n; (n = ov_read(&vf, pcm, sizeof(pcm), &section)) != 0;) {
			if (n < 0)
				continue;
			benchmark::DoNotOptimize(pcm);
			bytes += n;
		}
		ov_clear(&vf);
		if (bytes != pcm_bytes_16) {
			state.SkipWithError("decoded the wrong amount of PCM");
			break;
		}
	}
	count_switches(state, switches);
	state.SetBytesProcessed(int64_t(state.iterations()) * pcm_bytes_16);
}

BENCHMARK(vorbis_decode)
        ->Name("vorbis_decode")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(vorbis_decode_baseline)
        ->Name("vorbis_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);

} // namespace
