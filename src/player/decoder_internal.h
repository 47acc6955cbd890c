// decoder_internal.h — the per-song decoder record behind the opaque `decoder` that
// plug-ins hand back to the decoder API, and the chunk helpers of the decoder thread.
#pragma once
#include "core/free_with.h"
#include "db/tag.h"
#include "pcm/pcm_buffer.h"
#include "pcm/pcm_convert.h"
#include "player/decoder_command.h"

#include <memory>

namespace qlx {

struct input_stream;
struct music_chunk;

using unique_tag = std::unique_ptr<tag, free_with<tag_free>>;

// Owned by the decoder thread for one song.
struct decoder {
	// Used when dc.in_audio_format differs from dc.out_audio_format; initialised
	// before the first plug-in runs and released after the last.
	pcm_convert_state conv_state;

	bool seeking = false; // the plug-in fetched a seek target in this song
	double start_where = 0; // seconds: the song begins there (dc.start_where)

	unique_tag song_tag;   // the song's own tag (local files), sent once if the stream has none
	unique_tag stream_tag; // the input stream's latest tag, or the song tag
	unique_tag decoder_tag; // the plug-in's latest tag

	music_chunk *chunk = nullptr; // being filled; nullptr if none

	// decoder_data_fill's block while it is converted.
	pcm_buffer fill_buffer;
};

// The chunk being filled, taking one from dc.buffer if none is held. Waits while the
// pool is exhausted; nullptr when a command is pending.
music_chunk *decoder_get_chunk(decoder *decoder, input_stream *is);

// Pushes the held chunk into dc.pipe if it holds data or a tag, else returns it to
// dc.buffer. Does not wake the player; true when the player asked to be woken by this
// push (music_pipe_wake_at).
bool decoder_flush_chunk(decoder *decoder);

} // namespace qlx
