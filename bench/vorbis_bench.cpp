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

constexpr const char *missing = "cannot make the Ogg Vorbis file with sox and oggenc";

const std::string &ogg_input()
{
	static const std::string path = made_input(
	        "five_minutes.ogg", five_minutes_of_noise("noise.wav") +
	                                    " && oggenc -Q -q 4 -o part.ogg noise.wav && rm -f noise.wav");
	return path;
}

// Tremor reading the file through stdio, in blocks of the plug-in's size.
int64_t bare_vorbis_decode(const char *path)
{
	FILE *fp = fopen(path, "rb");
	if (fp == nullptr)
		return -1;
	OggVorbis_File vf;
	if (ov_open(fp, &vf, nullptr, 0) < 0) {
		fclose(fp);
		return -1;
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
	return bytes;
}

void vorbis_decode(benchmark::State &state)
{
	const std::string &path = ogg_input();
	if (path.empty()) {
		state.SkipWithError(missing);
		return;
	}
	run_decode_path(state, plugins, path, size_t(pcm_bytes_16));
}

void vorbis_decode_baseline(benchmark::State &state)
{
	decode_baseline(state, ogg_input(), missing, bare_vorbis_decode);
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
