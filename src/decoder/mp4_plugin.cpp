// mp4_plugin.cpp — decoder plug-in "mp4": AAC in MP4/M4A.
#define G_LOG_DOMAIN "mp4ff"
#include "decoder/mp4_plugin.h"

#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "decoder/faad_plugin.h"
#include "decoder/mp4_reader.h"
#include "input/input_stream.h"
#include "pcm/audio_format.h"

#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qlx {

namespace {

using unique_mp4 = std::unique_ptr<mp4_file, free_with<mp4_close>>;

// Sample tables of more entries than this would not index a table of four-byte
// entries within a signed 32-bit size.
constexpr uint32_t MAX_SAMPLES = uint32_t(1) << 29;

struct mp4_io {
	decoder *dec; // nullptr while scanning for a tag
	input_stream *is;
};

size_t mp4_read(void *user_data, void *buffer, size_t length)
{
	auto *io = static_cast<mp4_io *>(user_data);
	return decoder_read(io->dec, io->is, buffer, length);
}

int mp4_seek(void *user_data, uint64_t position)
{
	auto *io = static_cast<mp4_io *>(user_data);
	return position <= uint64_t(INT32_MAX) &&
	                       input_stream_seek(io->is, input_offset(position), SEEK_SET)
	               ? 0
	               : -1;
}

unique_mp4 mp4_open(mp4_io &io)
{
	mp4_callbacks callbacks;
	callbacks.read = mp4_read;
	callbacks.seek = mp4_seek;
	callbacks.user_data = &io;
	callbacks.size = io.is->size;
	return unique_mp4(mp4_open_read(callbacks));
}

// The first audio track whose decoder configuration libfaad accepts; -1 for none.
int find_aac_track(const mp4_file &file, void *aac, unsigned long *sample_rate_r,
                   unsigned char *channels_r)
{
	const unsigned tracks = mp4_total_tracks(file);
	for (unsigned i = 0; i < tracks; ++i) {
		if (mp4_get_track_type(file, i) != MP4_TRACK_AUDIO)
			continue;
		const uint8_t *config;
		size_t size;
		if (!mp4_get_decoder_config(file, i, &config, &size))
			continue;
		if (NeAACDecInit2(aac, const_cast<uint8_t *>(config), (unsigned long)size,
		                  sample_rate_r, channels_r) >= 0)
			return int(i);
	}
	return -1;
}

// One decode of an AAC track.
struct mp4_decode_state {
	decoder *dec;
	input_stream *is;
	mp4_file &file;
	void *aac;
	unsigned track;
	audio_format format;
	int32_t time_scale;
	uint32_t num_samples;

	mp4_decode_state(decoder *d, input_stream *i, mp4_file &f, void *a, unsigned t,
	                 const audio_format &af, int32_t scale, uint32_t n)
	    : dec(d), is(i), file(f), aac(a), track(t), format(af), time_scale(scale),
	      num_samples(n)
	{
	}

	std::vector<float> seek_table; // start times, only for seekable streams
	int64_t seek_table_end = -1;   // the last filled entry
	float file_time = 0;
	bool seeking = false;
	bool rewound = false; // the jump back for this seek is made
	double seek_where = 0;
	decoder_command command = DECODE_COMMAND_NONE;
	std::vector<uint8_t> sample;

	// Decodes sample i, which lasts `duration` after `offset` units of priming; false
	// when decoding ends.
	bool decode(uint32_t i, uint32_t duration, uint32_t offset)
	{
		if (!mp4_read_sample(file, track, i, sample)) {
			// A seek cuts a read short: it is handled as if the sample was sent.
			if (!seek_table.empty() &&
			    decoder_get_command(dec) == DECODE_COMMAND_SEEK) {
				command = DECODE_COMMAND_SEEK;
				return true;
			}
			return false;
		}

		NeAACDecFrameInfo info;
		const auto *pcm = static_cast<const int16_t *>(
		        NeAACDecDecode(aac, &info, sample.data(), (unsigned long)sample.size()));
		if (info.error > 0) {
			g_warning("faad2 error: %s\n", NeAACDecGetErrorMessage(info.error));
			return false;
		}
		if (!aac_frame_matches(info, format))
			return false;
		if (pcm == nullptr)
			return true;

		const unsigned channels = format.channels;
		uint64_t start, count; // per channel
		if (info.samples < uint64_t(channels) * (uint64_t(duration) + offset)) {
			start = 0;
			count = info.samples / channels;
		} else {
			start = offset;
			count = duration;
		}
		if (count == 0)
			return true;

		const auto bit_rate =
		        uint16_t(std::trunc(double(info.bytesconsumed) * 8.0 * channels *
		                                    time_scale / double(info.samples) / 1000.0 +
		                            0.5));
		command = decoder_data(dec, is, pcm + start * channels, count * channels * 2,
		                       file_time, bit_rate, nullptr);
		return true;
	}

	// After sample *i: takes up a seek command and jumps back for it. False when the
	// seek cannot be made.
	void after_sample(uint32_t &i)
	{
		if (command == DECODE_COMMAND_SEEK) {
			command = DECODE_COMMAND_NONE;
			if (seek_table.empty()) {
				decoder_seek_error(dec);
				return;
			}
			seeking = true;
			rewound = false;
			seek_where = decoder_seek_where(dec);
		}

		if (!seeking || rewound || seek_table_end < 2 ||
		    seek_table[size_t(seek_table_end)] < seek_where)
			return;

		// The target was passed: back to the sample before the first one from 2 on
		// that starts at or after it. Once per seek, so that a target that falls on a
		// start time cannot send the decode round for ever.
		uint32_t j = 2;
		while (seek_table[j] < seek_where)
			++j;
		i = j - 1;
		file_time = seek_table[i];
		rewound = true;
	}

	void run()
	{
		for (uint32_t i = 0; i < num_samples && command != DECODE_COMMAND_STOP;) {
			const int32_t d = mp4_get_sample_duration(file, track, i);
			const int32_t o = std::max(mp4_get_sample_offset(file, track, i), 0);
			if (d < 0)
				break;

			if (!seek_table.empty() && int64_t(i) > seek_table_end) {
				seek_table[i] = file_time;
				seek_table_end = i;
			}
			const uint32_t duration = i == 0 || o > d ? 0 : uint32_t(d - o);
			file_time += float(duration) / float(time_scale);

			if (seeking && file_time > seek_where) {
				decoder_command_finished(dec);
				seeking = false;
			}

			if (seeking) {
				command = decoder_get_command(dec);
				if (command == DECODE_COMMAND_SEEK)
					command = DECODE_COMMAND_NONE; // the one being made
			} else if (!decode(i, duration, uint32_t(o))) {
				break;
			}

			if (command == DECODE_COMMAND_STOP)
				break;
			uint32_t next = i + 1;
			after_sample(next);
			i = next;
		}

		// The file ended before the target.
		if (seeking && decoder_get_command(dec) == DECODE_COMMAND_SEEK)
			decoder_command_finished(dec);
	}
};

void mp4_decode(decoder *dec, input_stream *is)
{
	mp4_io io{dec, is};
	const unique_mp4 file = mp4_open(io);
	if (file == nullptr) {
		if (decoder_get_command(dec) == DECODE_COMMAND_NONE)
			g_warning("Input does not appear to be a mp4 stream.\n");
		return;
	}

	const unique_aac_decoder aac = aac_decoder_open();
	if (aac == nullptr)
		return;

	unsigned long sample_rate = 0;
	unsigned char channels = 0;
	const int track = find_aac_track(*file, aac.get(), &sample_rate, &channels);
	if (track < 0) {
		g_warning("No AAC track found");
		return;
	}

	const audio_format format{uint32_t(sample_rate), 16, channels, false};
	if (sample_rate > 0x3FFFFFFF || !audio_format_valid(format)) {
		g_warning("Invalid audio format: %u:%u:%u\n", format.sample_rate,
		          unsigned(format.bits), unsigned(format.channels));
		return;
	}

	// A time scale of 0 would divide by zero: it is as unusable as a negative one.
	const int32_t time_scale = mp4_time_scale(*file, unsigned(track));
	if (time_scale <= 0) {
		g_warning("Error getting audio format of mp4 AAC track.\n");
		return;
	}
	const int64_t duration = mp4_get_track_duration_use_offsets(*file, unsigned(track));
	const float total_time = duration >= 0 ? float(double(duration) / time_scale) : 0;

	const uint32_t num_samples = mp4_num_samples(*file, unsigned(track));
	if (num_samples >= MAX_SAMPLES) {
		g_warning("Integer overflow.\n");
		return;
	}

	mp4_decode_state state(dec, is, *file, aac.get(), unsigned(track), format, time_scale,
	                       num_samples);
	if (is->seekable)
		state.seek_table.resize(num_samples);

	decoder_initialized(dec, format, is->seekable, total_time);
	state.run();
}

tag_type mapped_type(const char *name)
{
	static constexpr struct {
		const char *name;
		tag_type type;
	} items[] = {
	        {"artist", TAG_ITEM_ARTIST}, {"title", TAG_ITEM_TITLE},
	        {"album", TAG_ITEM_ALBUM},   {"track", TAG_ITEM_TRACK},
	        {"disc", TAG_ITEM_DISC},     {"genre", TAG_ITEM_GENRE},
	        {"date", TAG_ITEM_DATE},     {"writer", TAG_ITEM_COMPOSER},
	};
	for (const auto &item : items)
		if (g_ascii_strcasecmp(name, item.name) == 0)
			return item.type;
	return TAG_NUM_OF_ITEM_TYPES;
}

tag *mp4_tag_of(const mp4_file &file)
{
	int track = -1;
	for (unsigned i = 0; i < mp4_total_tracks(file) && track < 0; ++i)
		if (mp4_get_track_type(file, i) == MP4_TRACK_AUDIO)
			track = int(i);
	if (track < 0)
		return nullptr;

	const int32_t time_scale = mp4_time_scale(file, unsigned(track));
	if (time_scale <= 0)
		return nullptr;

	tag *t = tag_new();
	const int64_t duration = mp4_get_track_duration_use_offsets(file, unsigned(track));
	if (duration >= 0)
		t->time = int32_t(std::min(std::trunc(double(duration) / time_scale + 0.5),
		                           double(INT32_MAX)));

	for (unsigned i = 0; i < mp4_meta_get_num_items(file); ++i) {
		const char *name, *value;
		if (!mp4_meta_get_by_index(file, i, &name, &value))
			continue;
		if (const tag_type type = mapped_type(name); type != TAG_NUM_OF_ITEM_TYPES)
			tag_add_item(t, type, value);
	}
	return t;
}

tag *mp4_tag_dup(const char *path)
{
	input_stream is;
	if (!input_stream_open(&is, path)) {
		g_warning("Failed to open file: %s", path);
		return nullptr;
	}

	mp4_io io{nullptr, &is};
	tag *t = nullptr;
	if (const unique_mp4 file = mp4_open(io); file != nullptr)
		t = mp4_tag_of(*file);
	input_stream_close(&is);
	return t;
}

const char *const mp4_suffixes[] = {"m4a", "mp4", nullptr};
const char *const mp4_mime_types[] = {"audio/mp4", "audio/m4a", nullptr};

} // namespace

const decoder_plugin mp4_decoder_plugin = {
        .name = "mp4",
        .stream_decode = mp4_decode,
        .tag_dup = mp4_tag_dup,
        .suffixes = mp4_suffixes,
        .mime_types = mp4_mime_types,
};

} // namespace qlx
