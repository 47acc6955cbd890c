// wav_bench.cpp — CPU time (all threads) to decode five minutes of 44.1 kHz 16-bit stereo
// WAV through the decoder thread, the "audiofile" plug-in and the decoder API into a
// consumer that gives every chunk back at once ("wav_decode"), against a bare
// libaudiofile loop of afReadFrames over the same file ("wav_decode/baseline"). Beside
// the CPU time: the process's context switches per iteration ("switches") and the
// decoder thread's CPU time ("decoder_ms").
//
// "wav_handoff": the same bare loop with its blocks taken by a second thread through
// nothing but a ring and two counters, against the same baseline: about the least that a
// reader and a player in two threads, woken as the player is, pay here to pass the PCM
// between them.
#define G_LOG_DOMAIN "bench"
#include "decoder/audiofile_plugin.h"

#include "decode_bench.h"

#include <audiofile.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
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

// The blocks of bare_wav_decode, handed through a ring of as many blocks as the pool to a
// thread that takes them as decoder_rig's consumer does: asleep until a quarter of the
// ring is filled, waking the reader when the ring was full. No pool, pipe or decoder API
// lies between the two, and no lock on the way of a block; what is left is what two
// threads cannot avoid: each block's length read on another core, two counters moving
// between the cores, and the wake-ups.
class handoff {
	static constexpr size_t block = 4096;
	static constexpr unsigned batch = 128;

	struct slot {
		alignas(64) int bytes;
		char data[block];
	};

	std::vector<slot> ring = std::vector<slot>(pool_chunks);
	std::atomic<unsigned> produced{0}, consumed{0};

	std::mutex mutex;
	std::condition_variable reader_cond, taker_cond;
	bool reader_waits = false, taker_waits = false, ended = false; // under mutex

	static void wake(std::mutex &mutex, bool &waits, std::condition_variable &cond)
	{
		{
			const std::lock_guard lock(mutex);
			if (!waits)
				return;
			waits = false;
		}
		cond.notify_one();
	}

	int64_t take()
	{
		int64_t bytes = 0;
		for (unsigned n = 0;;) {
			for (const unsigned ready = produced.load(std::memory_order_acquire);
			     n != ready; ++n) {
				bytes += ring[n % ring.size()].bytes;
				consumed.store(n + 1, std::memory_order_release);
			}
			wake(mutex, reader_waits, reader_cond);

			std::unique_lock lock(mutex);
			if (ended && produced.load() == n)
				return bytes;
			if (!ended && produced.load() - n < batch) {
				taker_waits = true;
				taker_cond.wait(lock, [this] { return !taker_waits; });
			}
		}
	}

	void wait_for_room(unsigned n)
	{
		std::unique_lock lock(mutex);
		while (n - consumed.load() == ring.size()) {
			reader_waits = true;
			reader_cond.wait(lock, [this] { return !reader_waits; });
		}
	}

	void read_all(AFfilehandle fh)
	{
		for (unsigned n = 0;; ++n) {
			if (n - consumed.load(std::memory_order_acquire) == ring.size())
				wait_for_room(n);
			slot &s = ring[n % ring.size()];
			const int frames = afReadFrames(fh, AF_DEFAULT_TRACK, s.data, block / 4);
			if (frames <= 0)
				return;
			s.bytes = frames * 4;
			produced.store(n + 1, std::memory_order_release);
			if (n + 1 - consumed.load(std::memory_order_relaxed) >= batch)
				wake(mutex, taker_waits, taker_cond);
		}
	}

public:
	int64_t run(const char *path)
	{
		produced = 0;
		consumed = 0;
		ended = false;
		int64_t taken = 0;
		std::thread taker([this, &taken] { taken = take(); });

		AFfilehandle fh = afOpenFile(path, "r", nullptr);
		if (fh != AF_NULL_FILEHANDLE) {
			afSetVirtualSampleFormat(fh, AF_DEFAULT_TRACK, AF_SAMPFMT_TWOSCOMP, 16);
			read_all(fh);
			afCloseFile(fh);
		}

		{
			const std::lock_guard lock(mutex);
			ended = true;
			taker_waits = false;
		}
		taker_cond.notify_one();
		taker.join();
		return fh != AF_NULL_FILEHANDLE ? taken : -1;
	}
};

int64_t handed_off_wav_decode(const char *path)
{
	static handoff ring;
	return ring.run(path);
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

void wav_handoff(benchmark::State &state)
{
	decode_baseline(state, wav_input(), missing, handed_off_wav_decode);
}

BENCHMARK(wav_decode)->Name("wav_decode")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(wav_decode_baseline)
        ->Name("wav_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(wav_handoff)->Name("wav_handoff")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(wav_decode_baseline)
        ->Name("wav_handoff/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);

} // namespace
