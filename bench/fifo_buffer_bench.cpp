// fifo_buffer_bench.cpp — a client's input path: bytes written into the FIFO in network
// sized pieces, read back in line sized bites; baseline: the same copies between flat
// arrays, so the ratio is the FIFO's bookkeeping.
#define G_LOG_DOMAIN "bench"
#include "core/fifo_buffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t buffer_size = 4096;
constexpr size_t bite = 64;

void fifo_stream(benchmark::State &state)
{
	const auto piece = static_cast<size_t>(state.range(0));
	std::vector<unsigned char> source(piece, 'x'), sink(bite);
	qlx::fifo_buffer *buffer = qlx::fifo_buffer_new(buffer_size);

	for (auto _ : state) {
		size_t room;
		void *dest = qlx::fifo_buffer_write(buffer, &room);
		size_t n = std::min(room, piece);
		memcpy(dest, source.data(), n);
		qlx::fifo_buffer_append(buffer, n);

		size_t length;
		while (const void *p = qlx::fifo_buffer_read(buffer, &length)) {
			size_t take = std::min(length, bite);
			memcpy(sink.data(), p, take);
			benchmark::DoNotOptimize(sink.data());
			qlx::fifo_buffer_consume(buffer, take);
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
	qlx::fifo_buffer_free(buffer);
}

void fifo_stream_baseline(benchmark::State &state)
{
	const auto piece = static_cast<size_t>(state.range(0));
	std::vector<unsigned char> source(piece, 'x'), sink(bite), flat(buffer_size);

	for (auto _ : state) {
		memcpy(flat.data(), source.data(), piece);
		benchmark::ClobberMemory();
		for (size_t at = 0; at < piece; at += bite) {
			memcpy(sink.data(), flat.data() + at, std::min(bite, piece - at));
			benchmark::DoNotOptimize(sink.data());
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}

} // namespace

BENCHMARK(fifo_stream)->Name("fifo_buffer_stream")->Arg(100)->Arg(1500)->Arg(4096);
BENCHMARK(fifo_stream_baseline)->Name("fifo_buffer_stream/baseline")->Arg(100)->Arg(1500)->Arg(4096);
