// waveform_decoder_plugin.h — fake decoder plug-ins for the decoder thread and API
// tests: "wave" synthesises a known 16-bit waveform, "raw" decodes 16-bit stereo PCM
// read from its stream, and a few plug-ins that refuse or fail on purpose. Each one
// follows a script and records what the decoder API answered.
#pragma once
#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "input/input_stream.h"
#include "pcm/audio_format.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qlx::test {

// Holds one thread at a point until the test lets it go on.
struct gate {
	std::mutex mutex;
	std::condition_variable cond;
	bool reached = false;
	bool opened = false;

	void pass()
	{
		std::unique_lock lock(mutex);
		reached = true;
		cond.notify_all();
		cond.wait(lock, [this] { return opened; });
	}

	void wait_reached()
	{
		std::unique_lock lock(mutex);
		cond.wait(lock, [this] { return reached; });
	}

	void open()
	{
		const std::lock_guard lock(mutex);
		opened = true;
		cond.notify_all();
	}

	void reset()
	{
		const std::lock_guard lock(mutex);
		reached = false;
		opened = false;
	}
};

// The known waveform: positive, even, different on every channel, bounded by max.
inline int16_t wave_sample(unsigned frame, unsigned channel, unsigned max = 30000)
{
	return int16_t(2 * ((frame * 3 + channel * 500) % (max / 2)));
}

inline std::vector<int16_t> wave_samples(unsigned first, unsigned frames, unsigned channels,
                                         unsigned max = 30000)
{
	std::vector<int16_t> samples;
	samples.reserve(size_t(frames) * channels);
	for (unsigned f = first; f < first + frames; ++f)
		for (unsigned c = 0; c < channels; ++c)
			samples.push_back(wave_sample(f, c, max));
	return samples;
}

struct wave_script {
	audio_format format{44100, 16, 2, false};
	unsigned total_frames = 44100;
	unsigned frames_per_call = 1024;
	unsigned max_sample = 30000;
	bool seekable = true;
	bool fail_seek = false;
	uint16_t bit_rate = 1411;
	replay_gain_info *replay_gain = nullptr; // passed with every block
	bool fill = false; // blocks go through decoder_data_fill rather than decoder_data
	// Blocks go through decoder_data_read, asked for twice their size: each read ends short.
	bool read = false;

	unsigned tag_at_frame = UINT_MAX;   // decoder_tag with title "mid" there
	unsigned pause_at_frame = UINT_MAX; // passes pause_gate once this much was submitted
	gate pause_gate;

	// What the plug-in saw.
	std::atomic<unsigned> runs{0};
	std::atomic<unsigned> seeks{0};
	std::atomic<bool> got_stop{false};
	std::atomic<bool> got_data_stop{false}; // decoder_data itself answered STOP
	// decoder_data_fill asked for a block out of order, twice, or in part frames, or
	// decoder_data_read asked for part frames or reported another amount than was read.
	std::atomic<bool> bad_fill{false};
	std::string uri;

	void reset()
	{
		format = {44100, 16, 2, false};
		total_frames = 44100;
		frames_per_call = 1024;
		max_sample = 30000;
		seekable = true;
		fail_seek = false;
		bit_rate = 1411;
		replay_gain = nullptr;
		fill = false;
		read = false;
		tag_at_frame = UINT_MAX;
		pause_at_frame = UINT_MAX;
		pause_gate.reset();
		runs = 0;
		seeks = 0;
		got_stop = false;
		got_data_stop = false;
		bad_fill = false;
		uri.clear();
	}
};

inline wave_script wave;

// A block of the waveform for decoder_data_fill, checking that it is asked for in
// order, in whole frames.
struct wave_block {
	const std::vector<int16_t> *samples;
	size_t frame_size;
	size_t next = 0; // the offset the next call must ask for
};

inline void wave_fill(void *ctx, void *dest, size_t offset, size_t length)
{
	auto &block = *static_cast<wave_block *>(ctx);
	const size_t size = block.samples->size() * sizeof(int16_t);
	if (offset != block.next || offset % block.frame_size != 0 ||
	    length % block.frame_size != 0 || length == 0 || offset + length > size)
		wave.bad_fill = true;
	block.next = offset + length;
	memcpy(dest, reinterpret_cast<const uint8_t *>(block.samples->data()) + offset,
	       std::min(length, size - std::min(offset, size)));
}

// Reads a block of the waveform for decoder_data_read, checking that it is asked for
// whole frames.
inline size_t wave_read(void *ctx, void *dest, size_t length)
{
	auto &block = *static_cast<wave_block *>(ctx);
	const size_t size = block.samples->size() * sizeof(int16_t);
	if (length % block.frame_size != 0 || length == 0)
		wave.bad_fill = true;
	const size_t n = std::min(length, size - block.next);
	memcpy(dest, reinterpret_cast<const uint8_t *>(block.samples->data()) + block.next, n);
	block.next += n;
	return n;
}

inline void wave_stream_decode(decoder *dec, input_stream *is)
{
	++wave.runs;
	const audio_format format = wave.format;
	const float rate = float(format.sample_rate);
	decoder_initialized(dec, format, wave.seekable, float(wave.total_frames) / rate);

	{
		char *uri = decoder_get_uri(dec);
		wave.uri = uri;
		g_free(uri);
	}

	bool paused = false;
	unsigned frame = 0;
	while (frame < wave.total_frames) {
		decoder_command command = DECODE_COMMAND_NONE;

		if (frame == wave.tag_at_frame) {
			tag *t = tag_new();
			tag_add_item(t, TAG_ITEM_TITLE, "mid");
			command = decoder_tag(dec, is, t);
			tag_free(t);
		}

		unsigned n = std::min(wave.frames_per_call, wave.total_frames - frame);
		if (wave.tag_at_frame > frame)
			n = std::min(n, wave.tag_at_frame - frame);

		if (command == DECODE_COMMAND_NONE) {
			const std::vector<int16_t> samples =
			        wave_samples(frame, n, format.channels, wave.max_sample);
			const size_t length = samples.size() * sizeof(samples[0]);
			if (wave.fill) {
				wave_block block{&samples, audio_format_frame_size(format)};
				command = decoder_data_fill(dec, is, length, wave_fill, &block,
				                            float(frame) / rate, wave.bit_rate,
				                            wave.replay_gain);
				if (command == DECODE_COMMAND_NONE && block.next != length)
					wave.bad_fill = true;
			} else if (wave.read) {
				wave_block block{&samples, audio_format_frame_size(format)};
				size_t read = 0;
				command = decoder_data_read(dec, is, 2 * length, wave_read, &block,
				                            &read, float(frame) / rate, wave.bit_rate,
				                            wave.replay_gain);
				if (command == DECODE_COMMAND_NONE && (read != length || block.next != length))
					wave.bad_fill = true;
			} else {
				command = decoder_data(dec, is, samples.data(), length,
				                       float(frame) / rate, wave.bit_rate,
				                       wave.replay_gain);
			}
			if (command == DECODE_COMMAND_NONE)
				frame += n;
			else if (command == DECODE_COMMAND_STOP)
				wave.got_data_stop = true;
		}

		if (!paused && frame >= wave.pause_at_frame) {
			paused = true;
			wave.pause_gate.pass();
			// The test may have sent a command meanwhile.
			if (command == DECODE_COMMAND_NONE)
				command = decoder_get_command(dec);
		}

		if (command == DECODE_COMMAND_STOP) {
			wave.got_stop = true;
			return;
		}

		if (command == DECODE_COMMAND_SEEK) {
			++wave.seeks;
			const double where = decoder_seek_where(dec);
			const unsigned target = unsigned(where * rate);
			if (wave.fail_seek || target >= wave.total_frames) {
				decoder_seek_error(dec);
			} else {
				frame = target;
				decoder_command_finished(dec);
			}
		}
	}
}

inline const char *const wave_suffixes[] = {"wave", nullptr};
inline const char *const wave_mime_types[] = {"audio/x-wave", nullptr};

inline constexpr decoder_plugin wave_plugin = {
        .name = "wave",
        .stream_decode = wave_stream_decode,
        .suffixes = wave_suffixes,
        .mime_types = wave_mime_types,
};

// Reads 44100:16:2 PCM from the stream until it ends or a command interrupts.
struct raw_script {
	std::atomic<unsigned> runs{0};
	std::atomic<input_offset> start_offset{-1}; // where the stream stood when handed over
	std::atomic<bool> got_stop{false};

	void reset()
	{
		runs = 0;
		start_offset = -1;
		got_stop = false;
	}
};

inline raw_script raw;

inline void raw_stream_decode(decoder *dec, input_stream *is)
{
	++raw.runs;
	raw.start_offset = is->offset;

	const audio_format format{44100, 16, 2, false};
	decoder_initialized(dec, format, false, 0);

	char buffer[4000];
	size_t held = 0;
	for (;;) {
		const size_t n = decoder_read(dec, is, buffer + held, sizeof(buffer) - held);
		if (n == 0) {
			raw.got_stop = decoder_get_command(dec) == DECODE_COMMAND_STOP;
			return;
		}

		held += n;
		const size_t whole = held - held % 4;
		const decoder_command command = decoder_data(dec, is, buffer, whole, 0, 0, nullptr);
		memmove(buffer, buffer + whole, held - whole);
		held -= whole;

		if (command == DECODE_COMMAND_STOP) {
			raw.got_stop = true;
			return;
		}
	}
}

inline const char *const raw_suffixes[] = {"raw", nullptr};
inline const char *const raw_mime_types[] = {"audio/x-raw-test", nullptr};

inline constexpr decoder_plugin raw_plugin = {
        .name = "raw",
        .stream_decode = raw_stream_decode,
        .suffixes = raw_suffixes,
        .mime_types = raw_mime_types,
};

// Decodes by file and always fails (returns without announcing a format).
inline std::atomic<unsigned> failing_file_runs{0};
inline std::string failing_file_path;

inline void failing_file_decode(decoder *, const char *path)
{
	++failing_file_runs;
	failing_file_path = path;
}

inline constexpr decoder_plugin failing_file_plugin = {
        .name = "failing_file",
        .file_decode = failing_file_decode,
        .suffixes = raw_suffixes,
};

// Claims "raw" but can decode nothing: the thread must skip it.
inline tag *tag_only_dup(const char *)
{
	return nullptr;
}

inline constexpr decoder_plugin tag_only_plugin = {
        .name = "tag_only",
        .tag_dup = tag_only_dup,
        .suffixes = raw_suffixes,
};

// Looks at the stream and refuses it.
inline std::atomic<unsigned> refuse_runs{0};

inline void refuse_stream_decode(decoder *, input_stream *)
{
	++refuse_runs;
}

inline const char *const refuse_suffixes[] = {"refuse", nullptr};
inline const char *const refuse_mime_types[] = {"audio/x-refused", nullptr};

inline constexpr decoder_plugin refuse_plugin = {
        .name = "refuse",
        .stream_decode = refuse_stream_decode,
        .suffixes = refuse_suffixes,
        .mime_types = refuse_mime_types,
};

inline const decoder_plugin *const test_decoder_plugins[] = {
        &refuse_plugin, &tag_only_plugin, &failing_file_plugin, &raw_plugin, &wave_plugin, nullptr,
};

inline void reset_decoder_scripts()
{
	wave.reset();
	raw.reset();
	failing_file_runs = 0;
	failing_file_path.clear();
	refuse_runs = 0;
}

} // namespace qlx::test
