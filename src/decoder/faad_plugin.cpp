// faad_plugin.cpp — decoder plug-in "faad": ADTS and ADIF streams through libfaad.
#define G_LOG_DOMAIN "faad"
#include "decoder/faad_plugin.h"

#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "decoder/decoder_buffer.h"
#include "input/input_stream.h"
#include "pcm/audio_format.h"

#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qlx {

namespace {

constexpr size_t BUFFER_SIZE = 4608;

using unique_buffer = std::unique_ptr<decoder_buffer, free_with<decoder_buffer_free>>;

constexpr unsigned adts_sample_rates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// The 12-bit sync word and layer 0; the MPEG version and protection bits are free.
bool adts_sync(const uint8_t *data)
{
	return data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

// The frame length with its header, from the first six bytes.
size_t adts_frame_length(const uint8_t *data)
{
	return size_t(data[3] & 3) << 11 | size_t(data[4]) << 3 | size_t(data[5] >> 5);
}

const uint8_t *buffered(const decoder_buffer *buffer, size_t *length_r)
{
	return static_cast<const uint8_t *>(decoder_buffer_read(buffer, length_r));
}

void consume_all(decoder_buffer *buffer)
{
	size_t length;
	if (buffered(buffer, &length) != nullptr)
		decoder_buffer_consume(buffer, length);
}

// Consumes `n` bytes, filling as often as they reach beyond the buffer. False when the
// input ends first.
bool skip_bytes(decoder_buffer *buffer, size_t n)
{
	while (n > 0) {
		size_t length;
		if (buffered(buffer, &length) == nullptr) {
			if (!decoder_buffer_fill(buffer))
				return false;
			continue;
		}
		const size_t k = std::min(n, length);
		decoder_buffer_consume(buffer, k);
		n -= k;
	}
	return true;
}

// The bytes buffered after a fill, or nullptr when nothing is readable.
const uint8_t *fill_and_read(decoder_buffer *buffer, size_t *length_r)
{
	decoder_buffer_fill(buffer);
	return buffered(buffer, length_r);
}

// Frames of 1024 samples each, counted to the end of the stream.
float adts_duration(decoder_buffer *buffer)
{
	unsigned sample_rate = 0;
	unsigned long frames = 0;
	size_t frame_length;
	while ((frame_length = adts_find_frame(buffer)) > 0) {
		if (frames == 0) {
			size_t length;
			const uint8_t *data = buffered(buffer, &length);
			sample_rate = adts_sample_rates[(data[2] & 0x3C) >> 2];
		}
		decoder_buffer_consume(buffer, frame_length);
		++frames;
	}

	const float frames_per_second = float(sample_rate) / 1024.0f;
	return frames_per_second > 0 ? float(frames) / frames_per_second : -1;
}

float adif_duration(const uint8_t *data, size_t length, const input_stream *is)
{
	const size_t skip = (data[4] & 0x80) != 0 ? 9 : 0;
	if (length < 8 + skip)
		return -1;

	const unsigned bit_rate = unsigned(data[4 + skip] & 0x0F) << 19 |
	                          unsigned(data[5 + skip]) << 11 | unsigned(data[6 + skip]) << 3 |
	                          unsigned(data[7 + skip] & 0xE0);
	// Without a size or a bit rate there is nothing to tell the duration by.
	if (is->size <= 0 || bit_rate == 0)
		return -1;
	return float(double(is->size) * 8.0 / bit_rate);
}

bool is_adif(const uint8_t *data, size_t length)
{
	return length >= 4 && memcmp(data, "ADIF", 4) == 0;
}

// Whether the buffered bytes start an ADIF header or, skipping what stands in front,
// an ADTS frame. libfaad itself takes anything else for headerless AAC, which it then
// cannot decode.
bool aac_align(decoder_buffer *buffer)
{
	size_t length;
	const uint8_t *data = buffered(buffer, &length);
	if (data != nullptr && is_adif(data, length))
		return true;
	return adts_find_frame(buffer) > 0;
}

// A valid format of the rate and channels libfaad reported, at 16 bits.
bool aac_format(unsigned long sample_rate, unsigned char channels, audio_format &format)
{
	format = audio_format{uint32_t(sample_rate), 16, channels, false};
	return sample_rate <= 0x3FFFFFFF && audio_format_valid(format);
}

unsigned frame_bit_rate(unsigned long bytes, unsigned channels, unsigned long rate,
                        unsigned long samples)
{
	return unsigned(std::trunc(
	        double(bytes) * 8.0 * channels * double(rate) / double(samples) / 1000.0 + 0.5));
}

// ADIF carries no frame syncs: its raw blocks follow each other up to the end.
bool adif_next_block(decoder_buffer *buffer, unsigned channels)
{
	size_t length;
	if (buffered(buffer, &length) == nullptr || length < FAAD_MIN_STREAMSIZE * channels)
		decoder_buffer_fill(buffer);
	return buffered(buffer, &length) != nullptr;
}

void faad_stream_decode(decoder *dec, input_stream *is)
{
	const unique_buffer owned_buffer(decoder_buffer_new(dec, is, BUFFER_SIZE));
	decoder_buffer *const buffer = owned_buffer.get();
	const float total_time = aac_estimate_duration(buffer, is);

	const unique_aac_decoder aac = aac_decoder_open();
	if (aac == nullptr)
		return;

	size_t length = 0;
	const uint8_t *data = fill_and_read(buffer, &length);
	const bool adif = data != nullptr && is_adif(data, length);
	while (!decoder_buffer_is_full(buffer) && !input_stream_eof(is) &&
	       decoder_get_command(dec) == DECODE_COMMAND_NONE) {
		// The search would take an ADIF header for bytes in front of a frame.
		if (!adif)
			adts_find_frame(buffer);
		decoder_buffer_fill(buffer);
	}

	data = aac_align(buffer) ? buffered(buffer, &length) : nullptr;
	unsigned long sample_rate = 0;
	unsigned char channels = 0;
	const long used = data != nullptr ? NeAACDecInit(aac.get(), const_cast<uint8_t *>(data),
	                                                 length, &sample_rate, &channels)
	                                  : -1;
	if (used < 0) {
		if (decoder_get_command(dec) == DECODE_COMMAND_NONE)
			g_warning("Error not a AAC stream.\n");
		return;
	}
	decoder_buffer_consume(buffer, std::min(size_t(used), length));

	audio_format format;
	if (!aac_format(sample_rate, channels, format)) {
		g_warning("invalid audio format\n");
		return;
	}

	decoder_initialized(dec, format, false, total_time);

	float time = 0;
	while (adif ? adif_next_block(buffer, channels) : adts_find_frame(buffer) > 0) {
		data = buffered(buffer, &length);
		NeAACDecFrameInfo info;
		const void *pcm =
		        NeAACDecDecode(aac.get(), &info, const_cast<uint8_t *>(data), length);
		if (info.error > 0) {
			g_warning("error decoding AAC stream: %s\n",
			          NeAACDecGetErrorMessage(info.error));
			break;
		}
		if (!aac_frame_matches(info, format))
			break;
		// A frame that takes nothing would come back for ever.
		if (info.bytesconsumed == 0)
			break;
		decoder_buffer_consume(buffer, std::min(size_t(info.bytesconsumed), length));

		if (pcm == nullptr || info.samples == 0)
			continue;
		const unsigned bit_rate = frame_bit_rate(info.bytesconsumed, format.channels,
		                                         sample_rate, info.samples);
		time += float(info.samples) / format.channels / float(sample_rate);
		if (decoder_data(dec, is, pcm, info.samples * 2, time, uint16_t(bit_rate),
		                 nullptr) == DECODE_COMMAND_STOP)
			break;
	}
}

tag *faad_tag_dup(const char *path)
{
	input_stream is;
	if (!input_stream_open(&is, path))
		return aac_duration_tag(path, -1);

	decoder_buffer *buffer = decoder_buffer_new(nullptr, &is, BUFFER_SIZE);
	float duration = aac_estimate_duration(buffer, &is);
	// Not countable, but still AAC: a song of unknown length.
	if (unique_aac_decoder aac(NeAACDecOpen()); duration < 0 && aac != nullptr) {
		NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(aac.get());
		config->outputFormat = FAAD_FMT_16BIT;
		NeAACDecSetConfiguration(aac.get(), config);

		size_t length = 0;
		decoder_buffer_fill(buffer);
		const uint8_t *data = aac_align(buffer) ? buffered(buffer, &length) : nullptr;
		unsigned long sample_rate = 0;
		unsigned char channels = 0;
		audio_format format;
		if (data != nullptr &&
		    NeAACDecInit(aac.get(), const_cast<uint8_t *>(data), length, &sample_rate,
		                 &channels) >= 0 &&
		    aac_format(sample_rate, channels, format))
			duration = 0;
	}

	decoder_buffer_free(buffer);
	input_stream_close(&is);
	return aac_duration_tag(path, duration);
}

const char *const faad_suffixes[] = {"aac", nullptr};
const char *const faad_mime_types[] = {"audio/aac", "audio/aacp", nullptr};

} // namespace

unique_aac_decoder aac_decoder_open()
{
	unique_aac_decoder aac(NeAACDecOpen());
	if (aac == nullptr)
		return nullptr;

	NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(aac.get());
	config->outputFormat = FAAD_FMT_16BIT;
	config->downMatrix = 1;
	config->dontUpSampleImplicitSBR = 0;
	NeAACDecSetConfiguration(aac.get(), config);
	return aac;
}

bool aac_frame_matches(const NeAACDecFrameInfo &info, const audio_format &format)
{
	if (info.channels != format.channels) {
		g_warning("channel count changed from %u to %u", unsigned(format.channels),
		          unsigned(info.channels));
		return false;
	}
	if (info.samplerate != format.sample_rate) {
		g_warning("sample rate changed from %u to %lu", format.sample_rate,
		          info.samplerate);
		return false;
	}
	return true;
}

tag *aac_duration_tag(const char *path, double duration)
{
	if (duration < 0) {
		g_debug("Failed to get total song time from: %s", path);
		return nullptr;
	}
	tag *t = tag_new();
	t->time = int32_t(std::min(std::trunc(duration + 0.5), double(INT32_MAX)));
	return t;
}

size_t adts_find_frame(decoder_buffer *buffer)
{
	for (;;) {
		size_t length = 0;
		const uint8_t *data = buffered(buffer, &length);
		if (data == nullptr || length < 8) {
			if (!decoder_buffer_fill(buffer))
				return 0;
			continue;
		}

		const auto *sync = static_cast<const uint8_t *>(memchr(data, 0xFF, length));
		if (sync == nullptr) {
			decoder_buffer_consume(buffer, length);
			continue;
		}
		if (sync > data) {
			decoder_buffer_consume(buffer, size_t(sync - data));
			continue;
		}

		const size_t frame_length = adts_frame_length(data);
		if (!adts_sync(data) || frame_length == 0) {
			decoder_buffer_consume(buffer, 1);
			continue;
		}
		if (frame_length <= length)
			return frame_length;

		// The incomplete last frame is dropped, and so is one too long to buffer.
		if (!decoder_buffer_fill(buffer))
			decoder_buffer_consume(buffer, length);
	}
}

float aac_estimate_duration(decoder_buffer *buffer, input_stream *is)
{
	size_t length = 0;
	const uint8_t *data = fill_and_read(buffer, &length);
	if (data == nullptr)
		return -1;

	size_t tag_size = 0;
	if (length >= 10 && memcmp(data, "ID3", 3) == 0) {
		// A synchsafe size behind the ten header bytes.
		tag_size = (size_t(data[6] & 0x7F) << 21 | size_t(data[7] & 0x7F) << 14 |
		            size_t(data[8] & 0x7F) << 7 | size_t(data[9] & 0x7F)) +
		           10;
		if (!skip_bytes(buffer, tag_size))
			return -1;
		data = fill_and_read(buffer, &length);
		if (data == nullptr)
			return -1;
	}

	if (is->seekable && length >= 2 && adts_sync(data)) {
		const float duration = adts_duration(buffer);
		input_stream_seek(is, input_offset(tag_size), SEEK_SET);
		consume_all(buffer);
		decoder_buffer_fill(buffer);
		return duration;
	}

	if (length >= 5 && is_adif(data, length))
		return adif_duration(data, length, is);

	return -1;
}

const decoder_plugin faad_decoder_plugin = {
        .name = "faad",
        .stream_decode = faad_stream_decode,
        .tag_dup = faad_tag_dup,
        .suffixes = faad_suffixes,
        .mime_types = faad_mime_types,
};

} // namespace qlx
