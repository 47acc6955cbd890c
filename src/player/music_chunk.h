// music_chunk.h — one block of decoded PCM travelling from the decoder to the outputs.
//
// A chunk is not locked: exactly one party owns it at a time (the pool's free list, the
// writer that allocated it, a pipe, or the output layer). Its memory belongs to the
// pool (music_buffer); only the tag it carries is its own.
#pragma once
#include "pcm/audio_format.h"

#include <cstddef>
#include <cstdint>

namespace qlx {

struct tag;

// Bytes of PCM in one chunk: the unit of pacing and accounting of the playback engine.
inline constexpr size_t CHUNK_SIZE = 4096;

struct music_chunk {
	music_chunk *next; // in a pipe or in the pool's free list
	uint16_t length;   // PCM bytes stored in data
	uint16_t bit_rate; // kbit/s, recorded by the first write into the empty chunk
	float time;        // song position (s) of the first sample, recorded likewise
	// Takes effect when this chunk is played (a stream title...); owned, may be nullptr.
	struct tag *tag;
	// Whole frames only, interleaved in audio_format.
	alignas(8) char data[CHUNK_SIZE];
	struct audio_format audio_format; // meaningful only while length > 0
};

// Neither PCM nor a tag: such a chunk never enters a pipe.
inline bool music_chunk_is_empty(const music_chunk *chunk)
{
	return chunk->length == 0 && chunk->tag == nullptr;
}

// Sets length 0 and no tag; nothing else is reset.
void music_chunk_init(music_chunk *chunk);

// Frees the chunk's tag, if any; the memory stays with the pool.
void music_chunk_free(music_chunk *chunk);

// True when the chunk holds no PCM or holds PCM of exactly this (valid) format.
bool music_chunk_check_format(const music_chunk *chunk, const audio_format &format);

// Reserves room for appending PCM of `format`: returns where to write, with the
// room in *max_length_r (a whole number of frames), or nullptr when not one more frame
// fits. The first write into an empty chunk records `time` (s) and `bit_rate` (kbit/s).
// Commit what was written with music_chunk_expand.
void *music_chunk_write(music_chunk *chunk, const audio_format &format, float time,
                        uint16_t bit_rate, size_t *max_length_r);

// Commits `length` bytes written after music_chunk_write; true when the chunk is now
// full (one more frame would not fit).
bool music_chunk_expand(music_chunk *chunk, const audio_format &format, size_t length);

} // namespace qlx
