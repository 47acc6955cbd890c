// decoder_api.h — the record every decoder plug-in provides (a null operation means
// "not supported") and the decoder API that plug-ins call.
#pragma once
#include "pcm/audio_format.h"
#include "player/decoder_command.h"

#include <cstddef>
#include <cstdint>

namespace qlx {

struct config_param;
struct input_stream;
struct replay_gain_info;
struct tag;

// The song being decoded, owned by the decoder thread; opaque to plug-ins, which
// hand it back to the decoder API.
struct decoder;

struct decoder_plugin {
	const char *name = nullptr; // matched against the "plugin" key of "decoder" blocks

	// Global set-up with the plug-in's block (or nullptr); false disables it.
	bool (*init)(const config_param *param) = nullptr;
	void (*finish)() = nullptr;

	// Decodes from an open, ready stream.
	void (*stream_decode)(decoder *dec, input_stream *is) = nullptr;

	// Decodes a local file that the plug-in opens itself.
	void (*file_decode)(decoder *dec, const char *path) = nullptr;

	// The file's tag and duration, read without a decoder; the caller frees it.
	struct tag *(*tag_dup)(const char *path) = nullptr;

	// tag_dup over a stream the caller opened at the start of the file `path`, and
	// closes; optional. The database update then reads the file's tag items through
	// the same open file.
	struct tag *(*stream_tag_dup)(const char *path, input_stream *is) = nullptr;

	// The name of the tnum-th (from 1) virtual track inside a container file,
	// g_malloc'd, or nullptr when there is no such track.
	char *(*container_scan)(const char *path, unsigned tnum) = nullptr;

	const char *const *suffixes = nullptr;   // nullptr-terminated, without the dot
	const char *const *mime_types = nullptr; // nullptr-terminated
};

// The decoder API: what a plug-in calls while it runs in the decoder thread. Every
// call takes the `decoder` its decode function was given.
//
// The returned decoder_command tells the plug-in what to do next: NONE go on, STOP
// return, SEEK fetch decoder_seek_where, seek, then decoder_command_finished (or
// decoder_seek_error when seeking failed).

// Announces the PCM format (defined and valid), whether the song can seek, and its
// duration in seconds (0 when unknown). Called once, before any data or tag.
void decoder_initialized(decoder *dec, const audio_format &format, bool seekable, float total_time);

// The URI of the song being decoded, g_malloc'd.
char *decoder_get_uri(decoder *dec);

// The pending command, read without locking.
decoder_command decoder_get_command(decoder *dec);

// Acknowledges the pending command. After a SEEK, everything submitted before the
// seek is discarded.
void decoder_command_finished(decoder *dec);

// The seek target in seconds; only while a SEEK is pending.
double decoder_seek_where(decoder *dec);

// Reports that the pending SEEK failed, and acknowledges it.
void decoder_seek_error(decoder *dec);

// Blocking read that gives up when a decoder command is pending; dec may be nullptr
// (scanning without a decoder, no command checks). 0 at the end of the stream, on
// an error or on a command.
size_t decoder_read(decoder *dec, input_stream *is, void *buffer, size_t length);

// Submits PCM in the announced format, a whole number of frames. data_time is the
// song position of its first sample in seconds, bit_rate in kbit/s; is (may be
// nullptr) is polled for stream tags; replay_gain_info may be nullptr. Blocks while
// the chunk pool is exhausted. Data submitted while STOP or SEEK is pending is
// dropped.
decoder_command decoder_data(decoder *dec, input_stream *is, const void *data, size_t length,
                             float data_time, uint16_t bit_rate,
                             replay_gain_info *replay_gain_info);

// Writes the bytes [offset, offset + length) of a block submitted with decoder_data_fill
// to dest: whole frames, at an address aligned for the format's samples.
using decoder_fill_fn = void (*)(void *ctx, void *dest, size_t offset, size_t length);

// As decoder_data, for a block of `length` bytes that the plug-in writes on demand:
// `fill` puts it straight into the chunks (into a scratch block first when the PCM is
// converted), in order, each byte once, and not past a STOP or SEEK that cuts the block
// short. This spares decoder_data's copy for plug-ins that produce PCM by rearranging
// their own buffers.
decoder_command decoder_data_fill(decoder *dec, input_stream *is, size_t length,
                                  decoder_fill_fn fill, void *ctx, float data_time,
                                  uint16_t bit_rate, replay_gain_info *replay_gain_info);

// Reads up to `length` bytes of PCM (whole frames) to dest, at an address aligned for the
// format's samples; returns the bytes read, fewer only where the PCM ends.
using decoder_read_fn = size_t (*)(void *ctx, void *dest, size_t length);

// As decoder_data, for up to `length` bytes that `read` puts straight into the chunks
// (into a scratch block first when the PCM is converted), for plug-ins whose library
// decodes into a buffer it is given. *read_r is set to the bytes read: fewer than
// `length` where the PCM ends, 0 when it had ended already or a STOP or SEEK was
// pending. What is read while a STOP or SEEK is pending is dropped.
decoder_command decoder_data_read(decoder *dec, input_stream *is, size_t length,
                                  decoder_read_fn read, void *ctx, size_t *read_r,
                                  float data_time, uint16_t bit_rate,
                                  replay_gain_info *replay_gain_info);

// Submits a tag the plug-in found (copied); it applies from the next sample on.
decoder_command decoder_tag(decoder *dec, input_stream *is, const struct tag *tag);

} // namespace qlx
