// music_test_env.h — a tag pool around the chunk, pool and pipe tests, and helpers to
// make chunks that hold PCM or a tag.
#pragma once
#include "db/tag.h"
#include "pcm/audio_format.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "unit/db/tag_test_env.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qlx::test {

inline constexpr audio_format CD = {44100, 16, 2, false};
inline constexpr audio_format MONO = {44100, 16, 1, false};
inline constexpr audio_format THREE = {48000, 16, 3, false};

class music_test : public tag_test {
protected:
	// Appends `length` bytes of `fill` in `format`; the chunk must have room.
	static void put_pcm(music_chunk *chunk, const audio_format &format, size_t length,
	                    char fill = 0x55)
	{
		size_t room = 0;
		void *dest = music_chunk_write(chunk, format, 1.5f, 128, &room);
		ASSERT_NE(dest, nullptr);
		ASSERT_LE(length, room);
		memset(dest, fill, length);
		music_chunk_expand(chunk, format, length);
	}

	static void put_tag(music_chunk *chunk, const char *title)
	{
		chunk->tag = tag_new();
		tag_add_item(chunk->tag, TAG_ITEM_TITLE, title);
	}

	// How many chunks the pool can still hand out (given back at once).
	static unsigned count_free(music_buffer *buffer)
	{
		music_chunk *taken[64];
		unsigned n = 0;
		while (n < 64 && (taken[n] = music_buffer_allocate(buffer)) != nullptr)
			++n;
		for (unsigned i = n; i > 0; --i)
			music_buffer_return(buffer, taken[i - 1]);
		return n;
	}
};

} // namespace qlx::test
