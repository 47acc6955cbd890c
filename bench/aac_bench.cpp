// aac_bench.cpp — the daemon's AAC paths: five minutes of 44.1 kHz stereo as an ADTS
// stream read by the "faad" plug-in ("aac_decode") and as an M4A file read by the "mp4"
// plug-in ("m4a_decode"), each in the decoder thread, through the decoder API into chunks
// of the player's default pool that a consumer takes out and gives back at once.
// Baselines: a bare libfaad loop over the ADTS frames of the file in memory
// ("aac_decode/baseline"), and over the MP4 samples taken out of the file beforehand
// ("m4a_decode/baseline"). CPU time of the whole process, both threads counted; beside it
// the process's context switches per iteration ("switches") and the decoder thread's CPU
// time ("decoder_ms").
#define G_LOG_DOMAIN "bench"
#include "decoder/faad_plugin.h"
#include "decoder/mp4_plugin.h"
#include "decoder/mp4_reader.h"

#include "decode_bench.h"

#include <benchmark/benchmark.h>
#include <neaacdec.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qlx::bench;

// Pink noise under a tone, about as hard to code as music, encoded by ffmpeg once and
// kept under the build directory for later runs. Empty paths when that failed.
struct aac_inputs {
	std::string aac, m4a;

	aac_inputs()
	{
		const std::string dir = build_dir() + "/playback-input";
		const std::string aac_path = dir + "/five_minutes.aac";
		const std::string m4a_path = dir + "/five_minutes.m4a";
		if (access(aac_path.c_str(), R_OK) != 0 || access(m4a_path.c_str(), R_OK) != 0) {
			g_mkdir_with_parents(dir.c_str(), 0755);
			// Made aside and renamed, so that an interrupted run leaves no half file.
			const std::string command =
			        "cd '" + dir +
			        "' && sox -R -n -r 44100 -b 16 -c 2 aac-noise.wav synth " +
			        std::to_string(seconds) +
			        " pinknoise synth sine mix 440 gain -6 && "
			        "ffmpeg -v error -y -i aac-noise.wav -c:a aac -b:a 128k -f adts "
			        "part.aac && "
			        "ffmpeg -v error -y -i aac-noise.wav -c:a aac -b:a 128k -f ipod "
			        "part.m4a && "
			        "mv part.aac five_minutes.aac && mv part.m4a five_minutes.m4a && "
			        "rm -f aac-noise.wav";
			if (system(command.c_str()) != 0)
				return;
		}
		aac = aac_path;
		m4a = m4a_path;
	}
};

const aac_inputs &the_aac_inputs()
{
	static const aac_inputs files;
	return files;
}

const qlx::decoder_plugin *const plugins[] = {&qlx::faad_decoder_plugin, &qlx::mp4_decoder_plugin,
                                              nullptr};

// Five minutes, less the frames that libfaad and the trimming keep back.
void decode_path(benchmark::State &state, const std::string &path)
{
	if (path.empty()) {
		state.SkipWithError("sox or ffmpeg failed");
		return;
	}
	run_decode_path(state, plugins, path, size_t(pcm_bytes_16) - 3 * 4096);
}

void aac_decode(benchmark::State &state)
{
	decode_path(state, the_aac_inputs().aac);
}

void m4a_decode(benchmark::State &state)
{
	decode_path(state, the_aac_inputs().m4a);
}

using unique_aac = std::unique_ptr<void, qlx::free_with<NeAACDecClose>>;

unique_aac bare_decoder()
{
	unique_aac aac(NeAACDecOpen());
	NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(aac.get());
	config->outputFormat = FAAD_FMT_16BIT;
	config->downMatrix = 1;
	NeAACDecSetConfiguration(aac.get(), config);
	return aac;
}

// libfaad over the ADTS frames of the file in memory; the PCM bytes produced, 0 when
// libfaad fails.
size_t bare_adts_decode(const std::string &file)
{
	auto *data = reinterpret_cast<unsigned char *>(const_cast<char *>(file.data()));
	const size_t size = file.size();
	const unique_aac aac = bare_decoder();
	unsigned long rate;
	unsigned char channels;
	if (NeAACDecInit(aac.get(), data, (unsigned long)size, &rate, &channels) < 0)
		return 0;

	size_t produced = 0;
	size_t pos = 0;
	while (pos + 7 <= size) {
		const unsigned char *h = data + pos;
		const size_t length =
		        size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5] >> 5);
		if (length == 0 || pos + length > size)
			break;
		NeAACDecFrameInfo info;
		void *pcm = NeAACDecDecode(aac.get(), &info, data + pos, (unsigned long)length);
		if (info.error != 0)
			return 0;
		benchmark::DoNotOptimize(pcm);
		produced += info.samples * 2;
		pos += length;
	}
	return produced;
}

// Runs `decode` (PCM bytes produced, 0 when libfaad fails) once per iteration.
template <typename F> void run_baseline(benchmark::State &state, F decode)
{
	size_t produced = 0;
	const double switches = context_switches();
	for (auto _ : state) {
		const size_t n = decode();
		if (n == 0) {
			state.SkipWithError("libfaad failed");
			break;
		}
		produced += n;
	}
	count_switches(state, switches);
	state.SetBytesProcessed(int64_t(produced));
}

void aac_decode_baseline(benchmark::State &state)
{
	const std::string &path = the_aac_inputs().aac;
	if (path.empty()) {
		state.SkipWithError("sox or ffmpeg failed");
		return;
	}
	const std::string file = read_file(path);
	run_baseline(state, [&] { return bare_adts_decode(file); });
}

// The decoder configuration and samples of the file's first track, read by our reader.
struct mp4_samples {
	std::vector<uint8_t> config;
	std::vector<std::vector<uint8_t>> samples;
};

struct memory_source {
	std::string bytes;
	size_t position = 0;

	static size_t read(void *user_data, void *buffer, size_t length)
	{
		auto *m = static_cast<memory_source *>(user_data);
		const size_t n = std::min(length, m->bytes.size() - m->position);
		memcpy(buffer, m->bytes.data() + m->position, n);
		m->position += n;
		return n;
	}

	static int seek(void *user_data, uint64_t position)
	{
		auto *m = static_cast<memory_source *>(user_data);
		if (position > m->bytes.size())
			return -1;
		m->position = size_t(position);
		return 0;
	}
};

bool load_samples(const std::string &path, mp4_samples &out)
{
	memory_source source{read_file(path)};
	qlx::mp4_callbacks cb;
	cb.read = memory_source::read;
	cb.seek = memory_source::seek;
	cb.user_data = &source;
	cb.size = int64_t(source.bytes.size());
	qlx::mp4_file *f = qlx::mp4_open_read(cb);
	if (f == nullptr)
		return false;

	const uint8_t *config;
	size_t size;
	bool ok = qlx::mp4_get_decoder_config(*f, 0, &config, &size);
	if (ok) {
		out.config.assign(config, config + size);
		const uint32_t n = qlx::mp4_num_samples(*f, 0);
		out.samples.resize(n);
		for (uint32_t i = 0; i < n && ok; ++i)
			ok = qlx::mp4_read_sample(*f, 0, i, out.samples[i]);
	}
	qlx::mp4_close(f);
	return ok;
}

size_t bare_mp4_decode(mp4_samples &m)
{
	const unique_aac aac = bare_decoder();
	unsigned long rate;
	unsigned char channels;
	if (NeAACDecInit2(aac.get(), m.config.data(), (unsigned long)m.config.size(), &rate,
	                  &channels) < 0)
		return 0;

	size_t produced = 0;
	for (std::vector<uint8_t> &sample : m.samples) {
		NeAACDecFrameInfo info;
		void *pcm = NeAACDecDecode(aac.get(), &info, sample.data(),
		                           (unsigned long)sample.size());
		if (info.error != 0)
			return 0;
		benchmark::DoNotOptimize(pcm);
		produced += info.samples * 2;
	}
	return produced;
}

void m4a_decode_baseline(benchmark::State &state)
{
	const std::string &path = the_aac_inputs().m4a;
	mp4_samples m;
	if (path.empty() || !load_samples(path, m)) {
		state.SkipWithError("sox, ffmpeg or the MP4 reader failed");
		return;
	}

	run_baseline(state, [&] { return bare_mp4_decode(m); });
}

} // namespace

BENCHMARK(aac_decode)->Name("aac_decode")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(aac_decode_baseline)
        ->Name("aac_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(m4a_decode)->Name("m4a_decode")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(m4a_decode_baseline)
        ->Name("m4a_decode/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
