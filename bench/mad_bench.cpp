// mad_bench.cpp — the daemon's MP3 path: a five-minute 44.1 kHz stereo lame file read by
// the "mad" plug-in in the decoder thread, through the decoder API into chunks of the
// player's default pool that a consumer takes out and gives back at once
// ("mad_decode"); baseline: a bare libmad loop over the file in memory, converting to
// the same 24-bit samples ("mad_decode/baseline"). CPU time of the whole process, both
// threads counted; beside it the process's context switches per iteration ("switches")
// and the decoder thread's CPU time ("decoder_ms").
#define G_LOG_DOMAIN "bench"
#include "decoder/mad_plugin.h"

#include "decode_bench.h"

#include <benchmark/benchmark.h>
#include <mad.h>

#include <string>

namespace {

using namespace qlx::bench;

const qlx::decoder_plugin *const plugins[] = {&qlx::mad_decoder_plugin, nullptr};

void mad_decode_path(benchmark::State &state)
{
	const std::string &path = the_inputs().mp3;
	if (path.empty()) {
		state.SkipWithError("sox or lame failed");
		return;
	}

	run_decode_path(state, plugins, path);
}

void mad_decode_path_baseline(benchmark::State &state)
{
	const std::string &path = the_inputs().mp3;
	if (path.empty()) {
		state.SkipWithError("sox or lame failed");
		return;
	}

	const std::string bytes = read_file(path) + std::string(MAD_BUFFER_GUARD, '\0');
	size_t produced = 0;
	const double switches = context_switches();
	for (auto _ : state)
		produced += bare_mad_decode(bytes);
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
