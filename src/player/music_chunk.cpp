// music_chunk.cpp — filling a chunk with whole frames of PCM.
#define G_LOG_DOMAIN "music_chunk"
#include "player/music_chunk.h"

#include "db/tag.h"

#include <cassert>

namespace qlx {

// Appends PCM to a chunk in two steps: music_chunk_write offers the free room behind length, the
// caller fills it, and music_chunk_expand moves length forward. Nothing counts as stored until
// that second call, and both need the same format.
void music_chunk_init(music_chunk *chunk)
{
	chunk->length = 0;
	chunk->tag = nullptr;
}

void music_chunk_free(music_chunk *chunk)
{
	if (chunk->tag != nullptr)
		tag_free(chunk->tag);
}

bool music_chunk_check_format(const music_chunk *chunk, const audio_format &format)
{
	assert(audio_format_valid(format));

	return chunk->length == 0 || chunk->audio_format == format;
}

void *music_chunk_write(music_chunk *chunk, const audio_format &format, float time,
                        uint16_t bit_rate, size_t *max_length_r)
{
	assert(music_chunk_check_format(chunk, format));
	assert(chunk->length <= CHUNK_SIZE);

	if (chunk->length == 0) {
		chunk->time = time;
		chunk->bit_rate = bit_rate;
	} else {
		assert(audio_format_valid(chunk->audio_format));
	}

	// Only whole frames are offered, so a chunk never ends in a partial frame.
	const size_t frame_size = audio_format_frame_size(format);
	// With 6-byte frames an empty chunk offers 4096 / 6 = 682 frames, or 4092 bytes; the last 4
	// bytes stay unused.
	const size_t num_frames = (CHUNK_SIZE - chunk->length) / frame_size;
	if (num_frames == 0)
		return nullptr;

	chunk->audio_format = format;
	*max_length_r = num_frames * frame_size;
	return chunk->data + chunk->length;
}

bool music_chunk_expand(music_chunk *chunk, const audio_format &format, size_t length)
{
	assert(chunk != nullptr);
	assert(chunk->length + length <= CHUNK_SIZE);
	assert(chunk->audio_format == format);

	chunk->length = uint16_t(chunk->length + length);
	// At length 4092, 6-byte frames make it full (4098 > 4096), while a 4-byte frame still fits
	// exactly.
	return chunk->length + audio_format_frame_size(format) > CHUNK_SIZE;
}

} // namespace qlx
