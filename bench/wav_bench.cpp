// wav_bench.cpp — CPU time (all threads) to decode five minutes of 44.1 kHz 16-bit stereo
// WAV through the decoder thread, the "audiofile" plug-in and the decoder API into a
// consumer that gives every chunk back at once ("wav_decode"), against a bare
// libaudiofile loop of afReadFrames over the same file ("wav_decode/baseline"). Beside
// the CPU time: the process's context switches per iteration ("switches") and the
// decoder thread's CPU time ("decoder_ms").
#define G_LOG_DOMAIN "bench"
#include "decoder/audiofile_plugin.h"

#include "decode_bench.h"

#include <audiofile.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace qlx::bench;

const qlx::decoder_plugin *const plugins[] = {&qlx::audiofile_decoder_plugin, nullptr};

constexpr const char *missing = "cannot make the WAV file with sox";

const std::string &wav_input()
{
	static const std::string path =
	        made_input("five_minutes.wav", five_minutes_of_noise("part.wav"));
	return path;
}

// libaudiofile opening the file itself, read in blocks of the plug-in's size. Each block
// goes to the next place in a ring as large as the player's pool, as the decoded PCM
// does: a single block's buffer would stay in the cache, and the 50 MB that the path
// measured writes to memory would not be counted.
int64_t bare_wav_decode(const char *path)
{
	AFfilehandle fh = afOpenFile(path, "r", nullptr);
	if (fh == AF_NULL_FILEHANDLE)
		return -1;
	afSetVirtualSampleFormat(fh, AF_DEFAULT_TRACK, AF_SAMPFMT_TWOSCOMP, 16);

	constexpr size_t block = 4096;
	static std::vector<char> ring(size_t(pool_chunks) * block);
	size_t next = 0;
	int64_t bytes = 0;
	for (int n; (n = afReadFrames(fh, AF_DEFAULT_TRACK, &ring[next], block / 4)) > 0;) {
		benchmark::DoNotOptimize(&ring[next]);
		next = (next + block) % ring.size();
		bytes += int64_t(n) * 4;
	}
	afCloseFile(fh);
	return bytes;
}

void wav_decode(benchmark::State &state)
{
	const std::string &path = wav_input();
	if (path.empty()) {
		state.SkipWithError(missing);
		return;
	}
	run_decode_path(state, plugins, path, size_t(pcm_bytes_16));
}

void wav_decode_baseline(benchmark::State &state)
{
	decode_baseline(state, wav_input(), missing, bare_wav_decode);
}

BENCHMARK(wav_decode)->Name("wav_decode")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(wav_decode_baseline)
        ->Name("wav_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);

} // namespace
