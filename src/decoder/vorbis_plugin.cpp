// vorbis_plugin.cpp — decoder plug-in "vorbis": Ogg Vorbis through Tremor.
#define G_LOG_DOMAIN "vorbis"
#include "decoder/vorbis_plugin.h"

#include "core/free_with.h"
#include "core/uri.h"
#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "decoder/ogg_detect.h"
#include "decoder/vorbis_comments.h"
#include "input/input_stream.h"
#include "pcm/replay_gain.h"

#include <glib.h>
#include <tremor/ivorbiscodec.h>
#include <tremor/ivorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace qlx {

namespace {

using unique_tag = std::unique_ptr<tag, free_with<tag_free>>;
using unique_replay_gain_info = std::unique_ptr<replay_gain_info, free_with<replay_gain_info_free>>;

// Bytes of 16-bit PCM asked of ov_read at a time: about a chunk, so that each chunk
// gets a time stamp of its own.
constexpr int vorbis_chunk_size = 4096;

struct vorbis_source {
	decoder *dec;
	input_stream *is;
	bool seekable;

	// The bytes the Ogg FLAC probe took from a stream that could not rewind.
	const ogg_probe *probe;
	size_t probe_offset;
};

size_t vorbis_read_cb(void *ptr, size_t size, size_t nmemb, void *data)
{
	auto *source = static_cast<vorbis_source *>(data);
	if (size == 0)
		return 0;

	size_t nbytes = size * nmemb;
	auto *dest = static_cast<unsigned char *>(ptr);
	size_t done = 0;
	if (source->probe != nullptr && source->probe_offset < source->probe->length) {
		done = std::min(nbytes, source->probe->length - source->probe_offset);
		std::copy_n(source->probe->bytes + source->probe_offset, done, dest);
		source->probe_offset += done;
	}
	if (done < nbytes)
		done += decoder_read(source->dec, source->is, dest + done, nbytes - done);

	// Tremor takes a short read with errno set for a failure.
	errno = 0;
	return done / size;
}

int vorbis_seek_cb(void *data, ogg_int64_t offset, int whence)
{
	auto *source = static_cast<vorbis_source *>(data);
	if (!source->seekable || decoder_get_command(source->dec) == DECODE_COMMAND_STOP)
		return -1;

	// Input offsets are 32-bit.
	if (offset < INT32_MIN || offset > INT32_MAX)
		return -1;
	return input_stream_seek(source->is, input_offset(offset), whence) ? 0 : -1;
}

int vorbis_close_cb(void *)
{
	return 0;
}

long vorbis_tell_cb(void *data)
{
	return long(static_cast<vorbis_source *>(data)->is->offset);
}

const char *vorbis_strerror(int code)
{
	switch (code) {
	case OV_EREAD:
		return "read error";
	case OV_ENOTVORBIS:
		return "not vorbis stream";
	case OV_EVERSION:
		return "vorbis version mismatch";
	case OV_EBADHEADER:
		return "invalid vorbis header";
	case OV_EFAULT:
		return "internal logic error";
	default:
		return "unknown error";
	}
}

// The comments' tag, or nullptr when no comment maps to a tag type.
struct tag *vorbis_comments_to_tag(const vorbis_comment *vc)
{
	unique_tag tag(tag_new());
	if (vc != nullptr)
		for (int i = 0; i < vc->comments; ++i)
			vorbis_comment_to_tag(tag.get(), vc->user_comments[i],
			                      size_t(vc->comment_lengths[i]), nullptr);

	return tag_is_empty(tag.get()) ? nullptr : tag.release();
}

// The comments' replay gain, or nullptr when they carry none.
replay_gain_info *vorbis_comments_to_replay_gain(const vorbis_comment *vc)
{
	if (vc == nullptr)
		return nullptr;

	unique_replay_gain_info info(replay_gain_info_new());
	bool found = false;
	for (int i = 0; i < vc->comments; ++i)
		found |= vorbis_comment_to_replay_gain(info.get(), vc->user_comments[i],
		                                       size_t(vc->comment_lengths[i]));

	return found ? info.release() : nullptr;
}

struct vorbis_file {
	OggVorbis_File vf;
	bool open = false;

	vorbis_file() = default;
	vorbis_file(const vorbis_file &) = delete;
	vorbis_file &operator=(const vorbis_file &) = delete;

	~vorbis_file()
	{
		if (open)
			ov_clear(&vf);
	}
};

// The format of the section being read; false, logged, when the decoder API cannot
// take it.
bool vorbis_section_format(OggVorbis_File &vf, audio_format &format_r)
{
	const vorbis_info *vi = ov_info(&vf, -1);
	if (vi == nullptr)
		return false;

	const long rate = vi->rate;
	const int channels = vi->channels;
	if (rate <= 0 || uint64_t(rate) > UINT32_MAX || !audio_valid_sample_rate(unsigned(rate)) ||
	    channels <= 0 || !audio_valid_channel_count(unsigned(channels))) {
		g_warning("Invalid audio format: %u:%u:%u\n", unsigned(rate), 16u, unsigned(channels));
		return false;
	}

	format_r = audio_format{uint32_t(rate), 16, uint8_t(channels), false};
	return true;
}

void vorbis_seek(decoder *dec, OggVorbis_File &vf, uint64_t &frames)
{
	const double where = decoder_seek_where(dec);
	const double ms = std::trunc(where * 1000.0);
	if (ms >= 0 && ms < 9.0e18 && ov_time_seek_page(&vf, ogg_int64_t(ms)) == 0) {
		const ogg_int64_t position = ov_pcm_tell(&vf);
		frames = position > 0 ? uint64_t(position) : 0;
		decoder_command_finished(dec);
	} else {
		decoder_seek_error(dec);
	}
}

void vorbis_stream_decode(decoder *dec, input_stream *is)
{
	ogg_probe probe;
	if (ogg_stream_type_detect(is, probe) == OGG_STREAM_FLAC)
		return;

	vorbis_source source{dec, is, false, nullptr, 0};
	// A stream that cannot go back is read on after the probe's bytes.
	if (!input_stream_seek(is, 0, SEEK_SET))
		source.probe = &probe;

	// Only local files seek: moving about in a network stream costs a request each
	// time, and Tremor's opening scan of a seekable stream would read all of it.
	{
		const unique_gchar uri(decoder_get_uri(dec));
		source.seekable = is->seekable && !uri_has_scheme(uri.get());
	}

	const ov_callbacks callbacks = {vorbis_read_cb, vorbis_seek_cb, vorbis_close_cb,
	                                vorbis_tell_cb};
	vorbis_file file;
	OggVorbis_File &vf = file.vf;
	const int ret = ov_open_callbacks(&source, &vf, nullptr, 0, callbacks);
	if (ret < 0) {
		if (decoder_get_command(dec) == DECODE_COMMAND_NONE)
			g_warning("Error decoding Ogg Vorbis stream: %s", vorbis_strerror(ret));
		return;
	}
	file.open = true;

	// Tremor's scan of a chained file leaves it at the last section.
	if (source.seekable && ov_streams(&vf) > 1 && ov_raw_seek(&vf, 0) != 0) {
		if (decoder_get_command(dec) == DECODE_COMMAND_NONE)
			g_warning("Error decoding Ogg Vorbis stream: %s", vorbis_strerror(OV_EREAD));
		return;
	}

	char chunk[vorbis_chunk_size];
	int prev_section = -1;
	bool initialized = false;
	audio_format format{};
	unsigned bit_rate = 0;
	unique_replay_gain_info replay_gain;
	// Counted here rather than asked of ov_pcm_tell: a stream that cannot seek
	// starts each chained section again from 0.
	uint64_t frames = 0;

	for (;;) {
		int section = 0;
		long nbytes = ov_read(&vf, chunk, sizeof(chunk), &section);
		if (nbytes == OV_HOLE)
			nbytes = 0;
		else if (nbytes <= 0)
			break;

		if (section != prev_section) {
			prev_section = section;

			audio_format section_format;
			if (!vorbis_section_format(vf, section_format))
				break;

			if (!initialized) {
				format = section_format;
				const double total_ms = double(ov_time_total(&vf, -1));
				decoder_initialized(dec, format, source.seekable,
				                    total_ms > 0 ? float(total_ms / 1000.0) : 0);
				initialized = true;
			} else if (section_format != format) {
				// Sent on in the first section's format, it would play at
				// the wrong speed or with its channels mixed up.
				g_warning("section format %u:%u:%u differs from the stream's "
				          "%u:%u:%u\n",
				          section_format.sample_rate, section_format.bits,
				          section_format.channels, format.sample_rate, format.bits,
				          format.channels);
				break;
			}

			const vorbis_comment *vc = ov_comment(&vf, -1);
			if (const unique_tag tag(vorbis_comments_to_tag(vc)); tag != nullptr)
				decoder_tag(dec, is, tag.get());
			if (replay_gain_info *info = vorbis_comments_to_replay_gain(vc))
				replay_gain.reset(info);
		}

		if (const long kbit = ov_bitrate_instant(&vf) / 1000; kbit > 0)
			bit_rate = unsigned(kbit);

		const float time = float(double(frames) / format.sample_rate);
		frames += uint64_t(nbytes) / audio_format_frame_size(format);
		const decoder_command command =
		        decoder_data(dec, is, chunk, size_t(nbytes), time,
		                     uint16_t(std::min(bit_rate, unsigned(UINT16_MAX))),
		                     replay_gain.get());
		if (command == DECODE_COMMAND_SEEK)
			vorbis_seek(dec, vf, frames);
		else if (command != DECODE_COMMAND_NONE)
			break;
	}
}

struct tag *vorbis_tag_dup(const char *path)
{
	FILE *fp = fopen(path, "rb");
	if (fp == nullptr)
		return nullptr;

	vorbis_file file;
	if (ov_open(fp, &file.vf, nullptr, 0) < 0) {
		fclose(fp);
		return nullptr;
	}
	// ov_clear closes fp from here on.
	file.open = true;

	// A chained file is named by its first section.
	struct tag *tag = vorbis_comments_to_tag(ov_comment(&file.vf, 0));
	if (tag == nullptr)
		tag = tag_new();

	const double total_ms = double(ov_time_total(&file.vf, -1));
	if (total_ms >= 0)
		tag->time = int32_t(std::min(total_ms / 1000.0 + 0.5, double(INT32_MAX)));
	return tag;
}

constexpr const char *vorbis_suffixes[] = {"ogg", "oga", nullptr};
constexpr const char *vorbis_mime_types[] = {"application/ogg", "audio/x-vorbis+ogg",
                                             "application/x-ogg", nullptr};

} // namespace

const decoder_plugin vorbis_decoder_plugin = {
        .name = "vorbis",
        .stream_decode = vorbis_stream_decode,
        .tag_dup = vorbis_tag_dup,
        .suffixes = vorbis_suffixes,
        .mime_types = vorbis_mime_types,
};

} // namespace qlx
