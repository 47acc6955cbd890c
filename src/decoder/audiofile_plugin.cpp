// audiofile_plugin.cpp — decoder plug-in "audiofile": WAV, AU and AIFF through
// libaudiofile.
#define G_LOG_DOMAIN "audiofile"
#include "decoder/audiofile_plugin.h"

#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "decoder/iff_chunk.h"
#include "input/file_input_plugin.h"
#include "input/input_stdio.h"
#include "input/input_stream.h"

#include <af_vfs.h>
#include <audiofile.h>
#include <glib.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qlx {

namespace {

// At most this many PCM bytes are read at a time: a chunk's worth, so that each read
// goes straight into one chunk and each chunk gets a time stamp of its own.
constexpr size_t audiofile_chunk_size = 4096;

void audiofile_error(long code, const char *text)
{
	g_debug("%s (error %ld)", text, code);
}

// libaudiofile's own messages go to stderr unless it is given a handler.
void audiofile_setup_errors()
{
	static std::once_flag once;
	std::call_once(once, [] { afSetErrorHandler(audiofile_error); });
}

// What the virtual file reads: the song's stream, read for the decoder so that a
// command interrupts a stream that keeps it waiting.
struct vfile_source {
	decoder *dec;
	input_stream *is;

	// The stream's first bytes as libaudiofile sees them. It walks the chunks of an
	// IFF or RIFF form up to the size the form claims, 8 bytes at a time once past
	// the end of the file: a size of some GiB over a small file takes minutes. So a
	// form that claims more than the file holds is cut down to the file.
	unsigned char head[8];
	size_t head_length;
};

input_stream *vfile_stream(AFvirtualfile *vfile)
{
	return static_cast<vfile_source *>(vfile->closure)->is;
}

// libaudiofile takes a short read for the end of the file: a network stream is read
// until it has delivered the bytes asked for.
size_t source_read(const vfile_source &source, unsigned char *dest, size_t nbytes)
{
	size_t done = 0;
	while (done < nbytes) {
		const size_t n = decoder_read(source.dec, source.is, dest + done, nbytes - done);
		if (n == 0)
			break;
		done += n;
	}
	return done;
}

uint32_t read32(const unsigned char *p, bool big_endian)
{
	return big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
	                  : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void write32(unsigned char *p, uint32_t v, bool big_endian)
{
	for (unsigned i = 0; i < 4; ++i)
		p[i] = uint8_t(v >> (big_endian ? 24 - 8 * i : 8 * i));
}

// Reads the head of the stream, which must be at its start, and leaves it there. False
// for a chunk list that libaudiofile would walk for ever: a chunk size read as signed
// that goes back.
bool source_init(vfile_source &source, decoder *dec, input_stream *is)
{
	source.dec = dec;
	source.is = is;
	source.head_length = source_read(source, source.head, sizeof(source.head));

	const bool form = source.head_length == sizeof(source.head) &&
	                  memcmp(source.head, "FORM", 4) == 0;
	const bool riff = source.head_length == sizeof(source.head) &&
	                  memcmp(source.head, "RIFF", 4) == 0;
	if (form || riff) {
		if (FILE *file = input_stream_fopen(is)) {
			const bool valid = iff_chunk_sizes_valid(file, form);
			fclose(file);
			if (!valid)
				return false;
		}

		const auto limit = uint32_t(std::max<input_offset>(is->size - 8, 0));
		if (is->size >= 8 && read32(source.head + 4, form) > limit)
			write32(source.head + 4, limit, form);
	}

	return input_stream_seek(is, 0, SEEK_SET);
}

ssize_t vfile_read(AFvirtualfile *vfile, void *data, size_t nbytes)
{
	const auto &source = *static_cast<vfile_source *>(vfile->closure);
	auto *dest = static_cast<unsigned char *>(data);
	const auto start = size_t(std::max<input_offset>(source.is->offset, 0));
	const size_t done = source_read(source, dest, nbytes);
	for (size_t i = start; i < start + done && i < source.head_length; ++i)
		dest[i - start] = source.head[i];
	return ssize_t(done);
}

AFfileoffset vfile_length(AFvirtualfile *vfile)
{
	return AFfileoffset(vfile_stream(vfile)->size);
}

void vfile_destroy(AFvirtualfile *vfile)
{
	// The stream is the decoder thread's; it closes it.
	assert(vfile->closure != nullptr);
	vfile->closure = nullptr;
}

AFfileoffset vfile_seek(AFvirtualfile *vfile, AFfileoffset offset, int is_relative)
{
	input_stream *is = vfile_stream(vfile);
	// Nothing lies beyond the end: libaudiofile walks a chunk size that overshoots
	// the file 8 bytes at a time, which for a bogus size of some GiB takes minutes.
	const AFfileoffset target = is_relative ? is->offset + offset : offset;
	// libaudiofile seeks before every read, mostly to where the stream already is.
	if (target == is->offset)
		return target;
	if (target < 0 || (is->size >= 0 && target > is->size) || target > INT32_MAX ||
	    !input_stream_seek(is, input_offset(target), SEEK_SET))
		return -1;
	return AFfileoffset(is->offset);
}

AFfileoffset vfile_tell(AFvirtualfile *vfile)
{
	return AFfileoffset(vfile_stream(vfile)->offset);
}

// A virtual file over the source; afOpenVirtualFile takes it over.
AFvirtualfile *vfile_new(vfile_source &source)
{
	AFvirtualfile *vfile = af_virtual_file_new();
	vfile->closure = &source;
	vfile->read = vfile_read;
	vfile->length = vfile_length;
	vfile->write = nullptr;
	vfile->destroy = vfile_destroy;
	vfile->seek = vfile_seek;
	vfile->tell = vfile_tell;
	return vfile;
}

struct af_file {
	AFfilehandle fh;

	explicit af_file(AFfilehandle handle) : fh(handle) {}
	af_file(const af_file &) = delete;
	af_file &operator=(const af_file &) = delete;

	~af_file()
	{
		if (fh != AF_NULL_FILEHANDLE)
			afCloseFile(fh);
	}
};

// The width libaudiofile is asked for: the file's own where the decoder API takes it,
// 16 bits otherwise.
int audiofile_setup_sample_format(AFfilehandle fh)
{
	int format, bits;
	afGetSampleFormat(fh, AF_DEFAULT_TRACK, &format, &bits);
	if (!audio_valid_sample_format(unsigned(std::max(bits, 0)))) {
		g_debug("input file has %d bit samples, converting to 16", bits);
		bits = 16;
	}

	afSetVirtualSampleFormat(fh, AF_DEFAULT_TRACK, AF_SAMPFMT_TWOSCOMP, bits);
	afGetVirtualSampleFormat(fh, AF_DEFAULT_TRACK, &format, &bits);
	return bits;
}

struct audiofile_reader {
	AFfilehandle fh;
	unsigned frame_size;
};

size_t audiofile_read(void *ctx, void *dest, size_t length)
{
	const auto &reader = *static_cast<const audiofile_reader *>(ctx);
	const int n = afReadFrames(reader.fh, AF_DEFAULT_TRACK, dest, int(length / reader.frame_size));
	return n > 0 ? size_t(n) * reader.frame_size : 0;
}

void audiofile_stream_decode(decoder *dec, input_stream *is)
{
	// libaudiofile moves about in the file as it parses it.
	if (!is->seekable) {
		g_warning("not seekable");
		return;
	}

	audiofile_setup_errors();
	vfile_source source;
	const af_file file(source_init(source, dec, is)
	                           ? afOpenVirtualFile(vfile_new(source), "r", nullptr)
	                           : AF_NULL_FILEHANDLE);
	if (file.fh == AF_NULL_FILEHANDLE) {
		g_warning("failed to input stream\n");
		return;
	}
	AFfilehandle fh = file.fh;

	const int bits = audiofile_setup_sample_format(fh);
	const double rate = afGetRate(fh, AF_DEFAULT_TRACK);
	const int channels = afGetVirtualChannels(fh, AF_DEFAULT_TRACK);
	const unsigned sample_rate = rate >= 0 && rate < double(UINT32_MAX) ? unsigned(rate) : 0;

	if (!audio_valid_sample_rate(sample_rate) ||
	    !audio_valid_sample_format(unsigned(std::max(bits, 0))) ||
	    !audio_valid_channel_count(unsigned(std::max(channels, 0)))) {
		g_warning("Invalid audio format: %u:%u:%u\n", sample_rate, unsigned(bits),
		          unsigned(channels));
		return;
	}
	const audio_format format{sample_rate, uint8_t(bits), uint8_t(channels), false};

	const AFframecount frame_count = afGetFrameCount(fh, AF_DEFAULT_TRACK);
	const float total_time = frame_count > 0 ? float(double(frame_count) / sample_rate) : 0;
	const double kbit = total_time > 0 ? double(is->size) * 8.0 / total_time / 1000.0 + 0.5 : 0;
	const auto bit_rate = uint16_t(std::clamp(kbit, 0.0, double(UINT16_MAX)));

	// 24-bit samples come in 32-bit words, as the decoder API takes them.
	const auto frame_size = unsigned(afGetVirtualFrameSize(fh, AF_DEFAULT_TRACK, 1));
	if (frame_size != audio_format_frame_size(format)) {
		g_warning("Invalid audio format: %u:%u:%u\n", sample_rate, unsigned(bits),
		          unsigned(channels));
		return;
	}

	decoder_initialized(dec, format, true, total_time);

	audiofile_reader reader{fh, frame_size};
	const size_t block = audiofile_chunk_size / frame_size * frame_size;
	AFframecount frames = 0;

	for (;;) {
		size_t bytes;
		decoder_command command =
		        decoder_data_read(dec, nullptr, block, audiofile_read, &reader, &bytes,
		                          float(double(frames) / sample_rate), bit_rate, nullptr);
		frames += AFframecount(bytes / frame_size);
		if (bytes == 0 && command == DECODE_COMMAND_NONE) {
			// The end of the file, or a read that a seek cut short.
			command = decoder_get_command(dec);
			if (command != DECODE_COMMAND_SEEK)
				break;
		}

		if (command == DECODE_COMMAND_SEEK) {
			const double target = std::trunc(decoder_seek_where(dec) * sample_rate);
			const AFframecount position =
			        target >= 0 && target < 9.0e18
			                ? afSeekFrame(fh, AF_DEFAULT_TRACK, AFframecount(target))
			                : -1;
			if (position < 0) {
				decoder_seek_error(dec);
				continue;
			}
			frames = position;
			decoder_command_finished(dec);
		} else if (command != DECODE_COMMAND_NONE) {
			break;
		}
	}
}

struct tag *audiofile_stream_tag_dup(const char *path, input_stream *is)
{
	audiofile_setup_errors();
	vfile_source source;
	const af_file file(source_init(source, nullptr, is)
	                           ? afOpenVirtualFile(vfile_new(source), "r", nullptr)
	                           : AF_NULL_FILEHANDLE);
	if (file.fh != AF_NULL_FILEHANDLE) {
		const AFframecount frames = afGetFrameCount(file.fh, AF_DEFAULT_TRACK);
		const double rate = afGetRate(file.fh, AF_DEFAULT_TRACK);
		if (frames >= 0 && rate > 0) {
			struct tag *tag = tag_new();
			tag->time = int32_t(std::min(std::floor(double(frames) / rate),
			                             double(INT32_MAX)));
			return tag;
		}
	}

	g_debug("Failed to get total song time from: %s\n", path);
	return nullptr;
}

// Through the same virtual file as decoding, with its bounded seeks.
struct tag *audiofile_tag_dup(const char *path)
{
	input_stream is;
	if (!file_input_open_scan(&is, path)) {
		g_debug("Failed to get total song time from: %s\n", path);
		return nullptr;
	}

	struct tag *tag = audiofile_stream_tag_dup(path, &is);
	input_stream_close(&is);
	return tag;
}

constexpr const char *audiofile_suffixes[] = {"wav", "au", "aiff", "aif", nullptr};
constexpr const char *audiofile_mime_types[] = {"audio/x-wav", "audio/x-aiff", nullptr};

} // namespace

const decoder_plugin audiofile_decoder_plugin = {
        .name = "audiofile",
        .stream_decode = audiofile_stream_decode,
        .tag_dup = audiofile_tag_dup,
        .stream_tag_dup = audiofile_stream_tag_dup,
        .suffixes = audiofile_suffixes,
        .mime_types = audiofile_mime_types,
};

} // namespace qlx
