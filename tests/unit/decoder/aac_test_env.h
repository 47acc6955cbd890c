// aac_test_env.h — the "faad" and "mp4" plug-ins driven through the real decoder thread
// and decoder API into a music pipe, on the files of tests/fixtures/gen/aac.sh, with
// ffmpeg's own decode of each file to compare against.
#pragma once
#include "decoder/faad_plugin.h"
#include "decoder/mp4_plugin.h"

#include "unit/db/tag_test_env.h"
#include "unit/decoder/aac_fixtures.h"
#include "unit/decoder/log_capture.h"
#include "unit/player/decoder_test_env.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qlx::test {

inline std::vector<int16_t> as_samples(const std::string &bytes)
{
	std::vector<int16_t> samples(bytes.size() / 2);
	if (!samples.empty())
		memcpy(samples.data(), bytes.data(), samples.size() * 2);
	return samples;
}

// ffmpeg's decode of the fixture, interleaved.
inline std::vector<int16_t> ffmpeg_decode(const std::string &name)
{
	return as_samples(aac_bytes(name + ".dec"));
}

// Two decoders of the same stream differ in their rounding: by a step or two inside the
// stream, more in the frames where the test signal starts and stops abruptly, and far
// less than the signal over the whole. `ours` may be the shorter.
inline void expect_close(const std::vector<int16_t> &ours, const std::vector<int16_t> &theirs,
                         unsigned channels)
{
	ASSERT_LE(ours.size(), theirs.size());
	const size_t edge = 3 * 1024 * size_t(channels);
	ASSERT_GT(ours.size(), 2 * edge);
	int worst = 0;
	double error = 0, signal = 0;
	for (size_t i = 0; i < ours.size(); ++i) {
		const int d = std::abs(int(ours[i]) - int(theirs[i]));
		if (i >= edge && i < ours.size() - edge)
			worst = std::max(worst, d);
		error += double(d) * d;
		signal += double(theirs[i]) * theirs[i];
	}
	EXPECT_LE(worst, 4);
	// At least 40 dB apart.
	EXPECT_LT(error, signal * 1e-4) << "error " << error << ", signal " << signal;
}

// `samples` of one channel of interleaved stereo.
inline std::vector<int16_t> channel_of(const std::vector<int16_t> &stereo, unsigned channel)
{
	std::vector<int16_t> out;
	for (size_t i = channel; i < stereo.size(); i += 2)
		out.push_back(stereo[i]);
	return out;
}

inline const decoder_plugin *const aac_plugins[] = {&faad_decoder_plugin, &mp4_decoder_plugin,
                                                    nullptr};

class aac_test : public decoder_test {
protected:
	void SetUp() override
	{
		decoder_test::SetUp();
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(aac_plugins);
		decoder_plugin_init_all();
		saved_log_handler = g_log_set_default_handler(log_capture::handler, &logs);
	}

	void TearDown() override
	{
		decoder_test::TearDown();
		g_log_set_default_handler(saved_log_handler, nullptr);
	}

	void play_file(const std::string &name, unsigned chunks = 256)
	{
		play_path(aac_path(name), chunks);
	}

	std::vector<int16_t> decode_file(const std::string &name)
	{
		play_file(name);
		drain();
		return received_samples();
	}

	// Over a stream that cannot seek, of a known size.
	std::vector<int16_t> decode_remote(const std::string &name, const char *mime)
	{
		play_remote(name, aac_bytes(name), mime);
		return received_samples();
	}

	std::vector<int16_t> received_samples() const
	{
		return as_samples(bytes_of(received_pcm()));
	}

	static std::string bytes_of(const std::vector<uint8_t> &pcm)
	{
		return std::string(pcm.begin(), pcm.end());
	}

	// The next case starts afresh, its log too.
	void next_song()
	{
		finish_song();
		logs.clear();
	}

	log_capture logs;
	GLogFunc saved_log_handler = nullptr;
};

} // namespace qlx::test
