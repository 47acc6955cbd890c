// faad_plugin.h — decoder plug-in "faad": raw AAC streams (ADTS or ADIF framing) through
// libfaad, with the ADTS frame search and duration estimate, and the AAC decoder set-up
// that the "mp4" plug-in shares.
#pragma once
#include "core/free_with.h"

#include <neaacdec.h>

#include <cstddef>
#include <memory>

namespace qlx {

struct audio_format;
struct decoder_buffer;
struct decoder_plugin;
struct input_stream;
struct tag;

extern const decoder_plugin faad_decoder_plugin;

using unique_aac_decoder = std::unique_ptr<void, free_with<NeAACDecClose>>;

// A libfaad handle set to 16-bit output, down-mixed to at most two channels, with
// implicit SBR upsampling allowed; nullptr when libfaad cannot open one.
unique_aac_decoder aac_decoder_open();

// Whether a frame decoded as `info` still matches the announced format; logs the
// change otherwise.
bool aac_frame_matches(const NeAACDecFrameInfo &info, const audio_format &format);

// A tag holding only the duration, rounded to whole seconds, for a duration >= 0;
// nullptr (logged at debug level for `path`) otherwise.
struct tag *aac_duration_tag(const char *path, double duration);

// The length of the next ADTS frame, which then starts the buffered bytes (nothing of
// it consumed); bytes in front of it are consumed. 0 at the end of the input.
size_t adts_find_frame(decoder_buffer *buffer);

// The duration in seconds of the AAC stream in the buffer (filled from `is`, which
// stands at its start), or -1 when it cannot tell. Skips an ID3v2 tag in front; a
// seekable ADTS stream is read to its end to count the frames and then rewound to
// behind the tag, leaving the buffer empty.
float aac_estimate_duration(decoder_buffer *buffer, input_stream *is);

} // namespace qlx
