// flac_common.h — what the "flac" and "oggflac" decoder plug-ins share: the record of
// one decode, the libFLAC callbacks that fill it and send its PCM to the decoder API,
// seeking, and the stream decoding loop. Decoder thread only.
#pragma once
#include "core/free_with.h"
#include "db/tag.h"
#include "pcm/audio_format.h"
#include "pcm/replay_gain.h"

#include <FLAC/stream_decoder.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace qlx {

struct decoder;
struct input_stream;

using unique_tag = std::unique_ptr<tag, free_with<tag_free>>;
using unique_replay_gain_info = std::unique_ptr<replay_gain_info, free_with<replay_gain_info_free>>;
using unique_flac_decoder =
        std::unique_ptr<FLAC__StreamDecoder, free_with<FLAC__stream_decoder_delete>>;

// At most this many PCM bytes go to the decoder API at a time: less than a chunk, so
// that each chunk gets a time stamp of its own.
inline constexpr size_t flac_chunk_size = 4080;

struct flac_data {
	unsigned bit_rate;   // kbit/s, of the last frame whose size is known
	audio_format format; // from STREAMINFO
	float total_time;    // seconds; 0 when STREAMINFO has no sample count

	// Decoder byte position after the previous frame; 0 = not known (start, seek).
	FLAC__uint64 position;

	decoder *dec;
	input_stream *is; // nullptr when a local file is read through `file`

	// A local file, and the offset that reads and seeks left it at: telling the decode
	// position (for the bit rate, every frame) then costs no system call, as ftello's
	// lseek would.
	unique_file file;
	FLAC__uint64 file_offset;

	unique_replay_gain_info replay_gain; // from the Vorbis comments, or nullptr
	unique_tag tag; // collected for decoder_tag (stream decoding), or nullptr

	// Positions count samples from the start of the stream: time stamps are
	// computed from them, so they do not drift as a sum of frame durations would.
	FLAC__uint64 first_sample; // where time 0 is: the start of a virtual track
	FLAC__uint64 next_sample;  // the first sample of the next frame
	// Nothing from here on is sent: the end of a virtual track, whose last frame
	// usually goes on into the next track. UINT64_MAX otherwise.
	FLAC__uint64 end_sample;

	// While libFLAC seeks, it hands over the frame that holds the target; that
	// frame is kept here and sent once the seek is acknowledged, so that playback
	// resumes at the target sample.
	bool seeking;
	std::vector<unsigned char> seek_frame;
};

void flac_data_init(flac_data &data, decoder *dec, input_stream *is);

// The song position, in seconds, of a stream sample.
float flac_sample_time(const flac_data &data, FLAC__uint64 sample);

// STREAMINFO sets the format and the total time; VORBIS_COMMENT replaces the replay
// gain record and adds to the collected tag.
void flac_metadata_common_cb(const FLAC__StreamMetadata *block, flac_data *data);

// Logs a decoding error unless the song is being stopped.
void flac_error_common_cb(const char *plugin, FLAC__StreamDecoderErrorStatus status,
                          flac_data *data);

// Sends one decoded frame to the decoder API in pieces of at most flac_chunk_size
// bytes, interleaved straight into the chunks. ABORT on STOP; a SEEK drops the rest of
// the frame.
FLAC__StreamDecoderWriteStatus flac_common_write(flac_data *data, const FLAC__Frame *frame,
                                                 const FLAC__int32 *const buf[]);

// The write callback: bit rate bookkeeping, then flac_common_write.
FLAC__StreamDecoderWriteStatus flac_write_cb(const FLAC__StreamDecoder *fd,
                                             const FLAC__Frame *frame,
                                             const FLAC__int32 *const buf[], void *fdata);
void flac_metadata_cb(const FLAC__StreamDecoder *fd, const FLAC__StreamMetadata *block,
                      void *fdata);
void flac_error_cb(const FLAC__StreamDecoder *fd, FLAC__StreamDecoderErrorStatus status,
                   void *fdata);

// False, with a warning, unless STREAMINFO gave a format the decoder API accepts.
bool flac_check_format(const flac_data &data);

// Logs a libFLAC state that ended decoding abnormally.
void flac_log_state(const FLAC__StreamDecoder *fd);

// The pending SEEK's target as a count of samples (rounded) from the track start;
// false when no sample can be that far.
bool flac_seek_target(decoder *dec, const flac_data &data, FLAC__uint64 *target_r);

// Seeks to a stream sample; on success the target frame waits in seek_frame.
bool flac_seek(FLAC__StreamDecoder *fd, flac_data &data, FLAC__uint64 sample);

// Sends the frame kept by the last seek.
void flac_send_seek_frame(flac_data &data);

// Carries out the pending SEEK: to `base` plus the target, refused when the target lies
// beyond `limit` samples (the end of a virtual track).
void flac_seek_command(decoder *dec, FLAC__StreamDecoder *fd, flac_data &data,
                       FLAC__uint64 base = 0, FLAC__uint64 limit = UINT64_MAX);

// Decodes a native (ogg = false) or Ogg FLAC stream.
void flac_stream_decode(decoder *dec, input_stream *is, bool ogg);

} // namespace qlx
