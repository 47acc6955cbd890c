// flac_common.cpp — the libFLAC callbacks, seeking and the stream decoding loop shared
// by the "flac" and "oggflac" plug-ins.
#define G_LOG_DOMAIN "flac"
#include "decoder/flac_common.h"

#include "decoder/decoder_api.h"
#include "decoder/flac_metadata.h"
#include "input/input_stream.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qlx {

namespace {

// `storage` is bytes aligned for T: a chunk's free room, a vector's data.
template <typename T>
void interleave_as(unsigned char *storage, const FLAC__int32 *const buf[], unsigned channels,
                   unsigned first, unsigned count)
{
	// __restrict promises that the output overlaps none of the channel buffers; a caller that
	// broke this would get undefined results.
	T *__restrict dest = reinterpret_cast<T *>(storage);

	// The common case as a plain loop that the compiler vectorises.
	if (channels == 2) {
		// Two channels come out as left 0, right 0, left 1, right 1 and so on.
		const FLAC__int32 *__restrict left = buf[0] + first;
		const FLAC__int32 *__restrict right = buf[1] + first;
		for (size_t i = 0; i < count; ++i) {
			dest[2 * i] = T(left[i]);
			dest[2 * i + 1] = T(right[i]);
		}
		return;
	}

	// Frames outside, channels inside: dest simply runs on through the interleaved output.
	for (unsigned i = first; i < first + count; ++i)
		for (unsigned c = 0; c < channels; ++c)
			*dest++ = T(buf[c][i]);
}

// `count` frames of the channel buffers from `first` on, in samples of `sample_size`
// bytes: 8 and 16 bits narrowed, 24 and 32 bits as 32-bit words.
void interleave(unsigned char *dest, const FLAC__int32 *const buf[], unsigned channels,
                unsigned sample_size, unsigned first, unsigned count)
{
	switch (sample_size) {
	case 1:
		interleave_as<int8_t>(dest, buf, channels, first, count);
		break;
	case 2:
		interleave_as<int16_t>(dest, buf, channels, first, count);
		break;
	default:
		interleave_as<int32_t>(dest, buf, channels, first, count);
		break;
	}
}

// One piece of a decoded frame, as decoder_data_fill asks for it.
struct frame_piece {
	const FLAC__int32 *const *buf;
	unsigned channels, sample_size, frame_size;
	unsigned first; // the piece's first frame in buf
};

// The offset and length are in bytes and have to be multiples of frame_size, as the divisions drop
// a remainder. For 16-bit stereo, frame_size is 4, so offset 4096 starts 1024 frames behind
// piece.first.
void fill_piece(void *ctx, void *dest, size_t offset, size_t length)
{
	const auto &piece = *static_cast<const frame_piece *>(ctx);
	interleave(static_cast<unsigned char *>(dest), piece.buf, piece.channels, piece.sample_size,
	           piece.first + unsigned(offset / piece.frame_size),
	           unsigned(length / piece.frame_size));
}

// Clamped because a plain cast would wrap: 70000 would turn into 4464 instead of 65535.
uint16_t bit_rate_of(const flac_data &data)
{
	return uint16_t(std::min(data.bit_rate, unsigned(UINT16_MAX)));
}

FLAC__StreamDecoderReadStatus flac_read_cb(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                           size_t *bytes, void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);
	const size_t nbytes = decoder_read(data->dec, data->is, buffer, *bytes);
	*bytes = nbytes;
	// A short read is fine for libFLAC, which asks again; only zero bytes need explaining below.
	if (nbytes > 0)
		return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;

	// A pending command is reported as the end of the stream, not as a failure. The loop in
	// flac_stream_decode therefore looks at the command before it trusts the decoder's
	// end-of-stream state.
	if (decoder_get_command(data->dec) != DECODE_COMMAND_NONE || input_stream_eof(data->is))
		return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;

	// Nothing read, no command and no end of input: a read error.
	return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
}

FLAC__StreamDecoderSeekStatus flac_seek_cb(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                           void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);
	// Input offsets are 32-bit.
	if (offset > FLAC__uint64(INT32_MAX) ||
	    !input_stream_seek(data->is, input_offset(offset), SEEK_SET))
		return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;

	return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus flac_tell_cb(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                           void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);
	*offset = FLAC__uint64(data->is->offset);
	return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus flac_length_cb(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                               void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);
	// A negative size means the length is unknown.
	if (data->is->size < 0)
		return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;

	*length = FLAC__uint64(data->is->size);
	return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool flac_eof_cb(const FLAC__StreamDecoder *, void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);
	const decoder_command command = decoder_get_command(data->dec);
	// A pending seek does not count as the end: flac_seek runs while its command is still
	// unanswered, and libFLAC would otherwise see the stream end in the middle of the search.
	return (command != DECODE_COMMAND_NONE && command != DECODE_COMMAND_SEEK) ||
	       input_stream_eof(data->is);
}

} // namespace

void flac_data_init(flac_data &data, decoder *dec, input_stream *is)
{
	data.bit_rate = 0;
	audio_format_clear(data.format);
	data.total_time = 0;
	data.position = 0;
	data.dec = dec;
	data.is = is;
	data.file.reset();
	data.file_offset = 0;
	data.replay_gain.reset();
	data.tag.reset();
	data.first_sample = 0;
	data.next_sample = 0;
	// No cut at the end: the limits in flac_common_write and flac_send_seek_frame then let
	// everything through.
	data.end_sample = UINT64_MAX;
	data.seeking = false;
	data.seek_frame.clear();
}

float flac_sample_time(const flac_data &data, FLAC__uint64 sample)
{
	// Covers a format not yet known, which would divide by zero, and samples in front of
	// first_sample, where the unsigned subtraction would wrap.
	if (data.format.sample_rate == 0 || sample < data.first_sample)
		return 0;
	// Times count from first_sample: at 44100 Hz with first_sample 441000, sample 485100 is at 1.0
	// s. The division is done in double because a float cannot hold large sample numbers exactly.
	return float(double(sample - data.first_sample) / data.format.sample_rate);
}

void flac_metadata_common_cb(const FLAC__StreamMetadata *block, flac_data *data)
{
	switch (block->type) {
	case FLAC__METADATA_TYPE_STREAMINFO: {
		const FLAC__StreamMetadata_StreamInfo &si = block->data.stream_info;
		data->format.sample_rate = si.sample_rate;
		data->format.bits = uint8_t(si.bits_per_sample);
		data->format.channels = uint8_t(si.channels);
		data->format.reverse_endian = false;
		// FLAC writes 0 for an unknown sample count, and total_time then stays 0. 441000 samples
		// at 44100 Hz give 10 s.
		data->total_time = si.sample_rate > 0 && si.total_samples > 0
		                           ? float(double(si.total_samples) / si.sample_rate)
		                           : 0;
		break;
	}

	case FLAC__METADATA_TYPE_VORBIS_COMMENT:
		data->replay_gain.reset(flac_replay_gain_from_comments(*block));
		// Without a tag set by the caller, only the replay gain is taken from the comments.
		if (data->tag != nullptr)
			flac_vorbis_comments_to_tag(data->tag.get(), nullptr,
			                            block->data.vorbis_comment);
		break;

	default:
		break;
	}
}

void flac_error_common_cb(const char *plugin, FLAC__StreamDecoderErrorStatus status,
                          flac_data *data)
{
	// A stop cuts the input short, so errors that follow from it are not worth a warning.
	if (decoder_get_command(data->dec) == DECODE_COMMAND_STOP)
		return;

	switch (status) {
	case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
		g_warning("%s lost sync\n", plugin);
		break;
	case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
		g_warning("bad %s header\n", plugin);
		break;
	case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
		g_warning("%s crc mismatch\n", plugin);
		break;
	default:
		g_warning("unknown %s error\n", plugin);
		break;
	}
}

FLAC__StreamDecoderWriteStatus flac_common_write(flac_data *data, const FLAC__Frame *frame,
                                                 const FLAC__int32 *const buf[])
{
	const audio_format &format = data->format;
	const unsigned channels = format.channels;

	// The PCM goes out in the format announced from STREAMINFO; a frame of other
	// widths would be cut into the wrong frames.
	if (frame->header.channels != channels || frame->header.bits_per_sample != format.bits) {
		g_warning("frame format %u:%u:%u differs from the stream's %u:%u:%u\n",
		          frame->header.sample_rate, frame->header.bits_per_sample,
		          frame->header.channels, format.sample_rate, format.bits, format.channels);
		return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
	}

	// Taken from the announced format, which has to be valid here: a frame size of 0 would break
	// the division into pieces below.
	const unsigned sample_size = audio_format_sample_size(format);
	const unsigned frame_size = sample_size * channels;
	const unsigned block_size = frame->header.blocksize;
	const FLAC__uint64 frame_start = data->next_sample;
	// Counted before anything is sent and on the seeking path too, so next_sample names the sample
	// behind this frame even when the sending is cut short.
	data->next_sample += block_size;

	// This runs inside FLAC__stream_decoder_seek_absolute, before the seek command is answered, so
	// the PCM is held back for flac_send_seek_frame. It is appended, as more than one frame may
	// arrive: 4096 frames of 16-bit stereo add 16384 bytes.
	if (data->seeking) {
		const size_t held = data->seek_frame.size();
		data->seek_frame.resize(held + size_t(block_size) * frame_size);
		interleave(data->seek_frame.data() + held, buf, channels, sample_size, 0,
		           block_size);
		return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
	}

	// Cuts the frame at end_sample: with the end at 10000, a block of 4096 starting at 8192 sends
	// 1808 frames. A frame starting at or behind the end sends none, and the test keeps the
	// subtraction from wrapping.
	const unsigned send = unsigned(std::min<FLAC__uint64>(
	        block_size, frame_start < data->end_sample ? data->end_sample - frame_start : 0));
	// Rounded down to whole frames. frame_size must not exceed flac_chunk_size, or count would be
	// 0 and the loop would not advance.
	const unsigned piece_frames = unsigned(flac_chunk_size) / frame_size;
	for (unsigned done = 0; done < send;) {
		const unsigned count = std::min(piece_frames, send - done);
		frame_piece piece{buf, channels, sample_size, frame_size, done};

		// Each piece carries the time of its own first sample, not that of the whole block.
		const decoder_command command = decoder_data_fill(
		        data->dec, data->is, size_t(count) * frame_size, fill_piece, &piece,
		        flac_sample_time(*data, frame_start + done), bit_rate_of(*data),
		        data->replay_gain.get());
		if (command == DECODE_COMMAND_STOP)
			return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
		// The rest of the block is dropped, but libFLAC is told to continue: an abort would leave
		// the decoder in the aborted state, while the loop in flac_stream_decode still has to seek
		// with it.
		if (command == DECODE_COMMAND_SEEK)
			break;

		done += count;
	}

	return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus flac_write_cb(const FLAC__StreamDecoder *fd,
                                             const FLAC__Frame *frame,
                                             const FLAC__int32 *const buf[], void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);

	FLAC__uint64 position;
	// A position of 0 means unknown and also switches off the measurement at the next frame.
	if (!FLAC__stream_decoder_get_decode_position(fd, &position))
		position = 0;

	// The rate needs two known positions, so the first frame after the start or a seek keeps the
	// previous value.
	if (data->position > 0 && position >= data->position && frame->header.sample_rate > 0 &&
	    frame->header.blocksize > 0) {
		const double duration = double(frame->header.blocksize) / frame->header.sample_rate;
		// Bytes since the last callback over this block's playing time: 10000 bytes for 4096
		// samples at 44100 Hz (0.0929 s) make about 861 kbit/s.
		const double kbit = double(position - data->position) * 8.0 / duration / 1000.0;
		data->bit_rate = unsigned(std::min(kbit + 0.5, double(UINT32_MAX)));
	}
	// Stored even when nothing was measured, as the base for the next frame.
	data->position = position;

	return flac_common_write(data, frame, buf);
}

void flac_metadata_cb(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *block, void *fdata)
{
	flac_metadata_common_cb(block, static_cast<flac_data *>(fdata));
}

void flac_error_cb(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *fdata)
{
	// Both plug-ins report under the same name.
	flac_error_common_cb("flac", status, static_cast<flac_data *>(fdata));
}

// Has to pass before any PCM is handled, because the writing code divides by the frame size of
// this format.
bool flac_check_format(const flac_data &data)
{
	if (audio_format_valid(data.format))
		return true;

	g_warning("Invalid audio format: %u:%u:%u\n", data.format.sample_rate, data.format.bits,
	          data.format.channels);
	return false;
}

// Meant for the moment after a failed decoding step. The ordinary working states and the end of
// the stream return without a message.
void flac_log_state(const FLAC__StreamDecoder *fd)
{
	const char *text;
	switch (FLAC__stream_decoder_get_state(fd)) {
	case FLAC__STREAM_DECODER_SEARCH_FOR_METADATA:
	case FLAC__STREAM_DECODER_READ_METADATA:
	case FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC:
	case FLAC__STREAM_DECODER_READ_FRAME:
	case FLAC__STREAM_DECODER_END_OF_STREAM:
		return;
	case FLAC__STREAM_DECODER_OGG_ERROR:
		text = "error in the Ogg layer";
		break;
	case FLAC__STREAM_DECODER_SEEK_ERROR:
		text = "seek error";
		break;
	case FLAC__STREAM_DECODER_ABORTED:
		text = "decoder aborted by read";
		break;
	case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
		text = "allocation error";
		break;
	case FLAC__STREAM_DECODER_UNINITIALIZED:
		text = "decoder uninitialized";
		break;
	default:
		text = "";
		break;
	}

	g_warning("%s\n", text);
}

bool flac_seek_target(decoder *dec, const flac_data &data, FLAC__uint64 *target_r)
{
	// Rounded: 0.7 s × 44100, say, comes out a hair below its sample in binary.
	const double target = decoder_seek_where(dec) * data.format.sample_rate + 0.5;
	// Written as a negation so that NaN, which fails every comparison, is refused too. The upper
	// bound lies below 2^63, so the conversion to an integer is defined and adding a base has
	// room.
	if (!(target >= 0 && target < 9.0e18))
		return false;

	*target_r = FLAC__uint64(target);
	return true;
}

bool flac_seek(FLAC__StreamDecoder *fd, flac_data &data, FLAC__uint64 sample)
{
	// Kept for a failed seek, since both the assignment below and the write callback change the
	// counter.
	const FLAC__uint64 next_sample = data.next_sample;

	data.seeking = true;
	data.seek_frame.clear();
	// Set before the seek: libFLAC hands over the target's frame cut to begin at exactly this
	// sample, and flac_common_write counts on from here.
	data.next_sample = sample;
	// The bytes skipped over say nothing about the bit rate.
	data.position = 0;

	const bool success = FLAC__stream_decoder_seek_absolute(fd, sample);
	// Reset whatever the outcome, or later frames would pile up in seek_frame instead of being
	// played.
	data.seeking = false;

	// PCM gathered by a failed seek belongs to no valid position, so it is dropped and the counter
	// goes back.
	if (!success) {
		data.next_sample = next_sample;
		data.seek_frame.clear();
	}
	return success;
}

void flac_send_seek_frame(flac_data &data)
{
	const size_t frame_size = audio_format_frame_size(data.format);
	// next_sample already includes the held frames, so they are subtracted to find their start:
	// after a seek to 44100 with 4096 frames held it is 48196, and first is 44100 again. If
	// nothing is held, size becomes 0 and nothing is sent.
	const FLAC__uint64 first = data.next_sample - data.seek_frame.size() / frame_size;
	const size_t size =
	        first < data.end_sample
	                ? size_t(std::min<FLAC__uint64>(data.seek_frame.size() / frame_size,
	                                                data.end_sample - first)) *
	                          frame_size
	                : 0;
	// Whole frames only: a chunk of 4096 bytes, say, with 12-byte frames would give pieces of
	// 4092.
	const size_t piece = flac_chunk_size / frame_size * frame_size;

	for (size_t done = 0; done < size;) {
		const size_t length = std::min(piece, size - done);
		const decoder_command command =
		        decoder_data(data.dec, data.is, data.seek_frame.data() + done, length,
		                     flac_sample_time(data, first + done / frame_size),
		                     bit_rate_of(data), data.replay_gain.get());
		// The rest is dropped on either command; the decoding loop asks for the command again and
		// acts on it.
		if (command != DECODE_COMMAND_NONE)
			break;
		done += length;
	}

	data.seek_frame.clear();
}

void flac_seek_command(decoder *dec, FLAC__StreamDecoder *fd, flac_data &data, FLAC__uint64 base,
                       FLAC__uint64 limit)
{
	FLAC__uint64 target;
	// The target is relative to base, and so is limit; base is added only once the range is
	// checked. The tests short-circuit, so a refused target leaves the decoder where it was.
	if (flac_seek_target(dec, data, &target) && target <= limit &&
	    flac_seek(fd, data, base + target)) {
		// The seek is answered before its PCM goes out, because flac_send_seek_frame gives up on
		// any command still reported.
		decoder_command_finished(dec);
		flac_send_seek_frame(data);
	} else {
		// Every failure ends here, so the command gets an answer on both paths.
		decoder_seek_error(dec);
	}
}

void flac_stream_decode(decoder *dec, input_stream *is, bool ogg)
{
	const unique_flac_decoder fd(FLAC__stream_decoder_new());
	if (fd == nullptr)
		return;

	flac_data data;
	flac_data_init(data, dec, is);
	// flac_data_init leaves the tag empty-handed as nullptr; this one makes
	// flac_metadata_common_cb collect the comments.
	data.tag.reset(tag_new());

	// By default libFLAC reports STREAMINFO only, and the choice has to be made before init. A
	// failure costs the tags and replay gain, not the playback.
	if (!FLAC__stream_decoder_set_metadata_respond(fd.get(),
	                                               FLAC__METADATA_TYPE_VORBIS_COMMENT))
		g_debug("Failed to set metadata respond\n");

	// Both functions have the same signature, so one call serves native and Ogg streams.
	const auto init =
	        ogg ? FLAC__stream_decoder_init_ogg_stream : FLAC__stream_decoder_init_stream;
	if (init(fd.get(), flac_read_cb, flac_seek_cb, flac_tell_cb, flac_length_cb, flac_eof_cb,
	         flac_write_cb, flac_metadata_cb, flac_error_cb,
	         &data) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
		g_warning("%s\n", ogg ? "doing Ogg init()" : "doing init()");
		return;
	}

	// This runs flac_metadata_cb, which fills in the format, the total time and the tag used
	// below.
	if (!FLAC__stream_decoder_process_until_end_of_metadata(fd.get())) {
		g_warning("problem reading metadata");
		return;
	}

	if (!flac_check_format(data))
		return;

	decoder_initialized(dec, data.format, is->seekable, data.total_time);

	for (;;) {
		decoder_command command;
		// Tags from the metadata go out before the first PCM. The empty replacement keeps them
		// from being sent again on the next round.
		if (!tag_is_empty(data.tag.get())) {
			command = decoder_tag(dec, is, data.tag.get());
			data.tag.reset(tag_new());
		} else {
			command = decoder_get_command(dec);
		}

		// Comes before the end-of-stream test: flac_read_cb reports an end when a command
		// interrupts it, and a seek must also work once the real end has been reached.
		if (command == DECODE_COMMAND_SEEK) {
			flac_seek_command(dec, fd.get(), data);
			continue;
		}

		if (command == DECODE_COMMAND_STOP)
			break;

		if (FLAC__stream_decoder_get_state(fd.get()) ==
		    FLAC__STREAM_DECODER_END_OF_STREAM) {
			FLAC__stream_decoder_finish(fd.get());
			break;
		}

		// Decodes one frame at most, sending it through flac_write_cb, so commands are looked at
		// between frames.
		if (!FLAC__stream_decoder_process_single(fd.get())) {
			// The step may have failed just because a command interrupted it, so the command is
			// read afresh. A seek goes back to the top of the loop to be handled; without a
			// command it is a real error, which is logged and ends the decoding.
			command = decoder_get_command(dec);
			if (command == DECODE_COMMAND_SEEK)
				continue;
			if (command == DECODE_COMMAND_STOP)
				break;

			flac_log_state(fd.get());
			FLAC__stream_decoder_finish(fd.get());
			break;
		}
	}
}

} // namespace qlx
