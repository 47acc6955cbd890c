// pcm_bench.cpp — samples per second of the PCM hot paths, each against a plain loop over
// the same data in the same run ("X" against "X/baseline").
#include "pcm/pcm_convert.h"
#include "pcm/pcm_volume.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace qlx;

// About one decoder block of a second's tenth: 4410 stereo frames.
constexpr size_t frames = 4410;
constexpr size_t samples = frames * 2;

std::vector<int32_t> make_24_bit()
{
	std::vector<int32_t> v(samples);
	uint32_t x = 1;
	for (auto &s : v) {
		x = x * 1664525u + 1013904223u;
		s = int32_t(x) >> 8; // sign-extended 24-bit
	}
	return v;
}

std::vector<int16_t> make_16_bit()
{
	std::vector<int16_t> v(samples);
	uint32_t x = 7;
	for (auto &s : v) {
		x = x * 1664525u + 1013904223u;
		s = int16_t(x >> 16);
	}
	return v;
}

void pcm_convert_24_to_16(benchmark::State &state)
{
	const std::vector<int32_t> src = make_24_bit();
	const audio_format from{44100, 24, 2, false}, to{44100, 16, 2, false};
	pcm_convert_state cs;
	pcm_convert_init(cs);
	for (auto _ : state) {
		size_t size = 0;
		const void *dest =
		        pcm_convert(cs, from, src.data(), src.size() * 4, to, &size, nullptr);
		benchmark::DoNotOptimize(dest);
		benchmark::ClobberMemory();
	}
	pcm_convert_deinit(cs);
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
}

// The same reads and writes without dither: the truncating copy.
void pcm_convert_24_to_16_baseline(benchmark::State &state)
{
	const std::vector<int32_t> src = make_24_bit();
	std::vector<int16_t> dest(samples);
	for (auto _ : state) {
		const int32_t *s = src.data();
		int16_t *d = dest.data();
		benchmark::DoNotOptimize(s);
		for (size_t i = 0; i < samples; ++i)
			d[i] = int16_t(s[i] >> 8);
		benchmark::DoNotOptimize(d);
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
}

void pcm_volume_16(benchmark::State &state)
{
	std::vector<int16_t> buffer = make_16_bit();
	const audio_format af{44100, 16, 2, false};
	for (auto _ : state) {
		benchmark::DoNotOptimize(pcm_volume(buffer.data(), buffer.size() * 2, af, 800));
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
}

// A plain copy of the same samples.
void pcm_volume_16_baseline(benchmark::State &state)
{
	const std::vector<int16_t> src = make_16_bit();
	std::vector<int16_t> dest(samples);
	for (auto _ : state) {
		const int16_t *s = src.data();
		int16_t *d = dest.data();
		benchmark::DoNotOptimize(s);
		for (size_t i = 0; i < samples; ++i)
			d[i] = s[i];
		benchmark::DoNotOptimize(d);
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
}

} // namespace

BENCHMARK(pcm_convert_24_to_16)->Name("pcm_convert_24_to_16");
BENCHMARK(pcm_convert_24_to_16_baseline)->Name("pcm_convert_24_to_16/baseline");
BENCHMARK(pcm_volume_16)->Name("pcm_volume_16");
BENCHMARK(pcm_volume_16_baseline)->Name("pcm_volume_16/baseline");
