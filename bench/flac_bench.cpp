// flac_bench.cpp — CPU time (all threads) to decode five minutes of 44.1 kHz 16-bit
// stereo FLAC through the decoder thread, the "flac" plug-in and the decoder API into
// a consumer that gives every chunk back at once ("flac_decode"), against a bare
// libFLAC loop that decodes and interleaves the same file ("flac_decode/baseline").
// Beside the CPU time: the process's context switches per iteration ("switches") and
// the decoder thread's CPU time ("decoder_ms").
#define G_LOG_DOMAIN "bench"
#include "decoder/flac_plugin.h"

#include "decode_bench.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace qlx::bench;

const qlx::decoder_plugin *const plugins[] = {&qlx::flac_decoder_plugin, nullptr};

void flac_decode(benchmark::State &state)
{
	const std::string &path = the_inputs().flac;
	if (path.empty()) {
		state.SkipWithError("cannot make the FLAC file with sox and flac");
		return;
	}
	run_decode_path(state, plugins, path, size_t(pcm_bytes_16));
}

// libFLAC reading the file itself, as the plug-in's file decoder does.
void flac_decode_baseline(benchmark::State &state)
{
	const std::string &path = the_inputs().flac;
	if (path.empty()) {
		state.SkipWithError("cannot make the FLAC file with sox and flac");
		return;
	}

	const double switches = context_switches();
	for (auto _ : state) {
		if (!bare_flac_decode(path.c_str())) {
			state.SkipWithError("libFLAC failed");
			break;
		}
	}
	count_switches(state, switches);
	state.SetBytesProcessed(int64_t(state.iterations()) * pcm_bytes_16);
}

BENCHMARK(flac_decode)->Name("flac_decode")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(flac_decode_baseline)
        ->Name("flac_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);

} // namespace
