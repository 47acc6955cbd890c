// buffer_settings.h — the size of the music buffer and the pre-buffering threshold, in
// chunks, from "audio_buffer_size" (KiB) and "buffer_before_play" (a percentage).
#pragma once
#include <glib.h>

namespace qlx {

inline constexpr unsigned BUFFER_CHUNK_BYTES = 4096; // one music chunk's PCM
inline constexpr unsigned MAX_BUFFER_CHUNKS = 32767;
inline constexpr const char *DEFAULT_BUFFER_SIZE = "2048"; // KiB
inline constexpr const char *DEFAULT_BUFFER_BEFORE_PLAY = "10%";

struct buffer_settings {
	unsigned buffer_chunks;
	unsigned buffered_before_play;
};

// "audio_buffer_size" (its text and line) to a chunk count of at least 1.
bool parse_audio_buffer_size(const char *text, int line, unsigned *chunks_r, GError **error_r);
// "buffer_before_play" to a percentage from 0 to 100.
bool parse_buffer_before_play(const char *text, int line, float *percent_r, GError **error_r);
// percent of chunks, in single precision, truncated and capped at chunks.
unsigned buffered_before_play_chunks(unsigned chunks, float percent);

// Both settings from the configuration (or their defaults); a bad value is fatal.
buffer_settings buffer_settings_from_config();

} // namespace qlx
