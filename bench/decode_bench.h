// decode_bench.h — what the decoder benchmarks share: their counters, and the plainest
// decode loops of libmad and libFLAC, the baselines the daemon's path is measured against.
#pragma once
#include "decoder/mad_plugin.h"
#include "player/decoder_control.h"

#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>
#include <mad.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qlx::bench {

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

} // namespace qlx::bench
