// crossfade.cpp — cross-fade length and the mixing of two chunks.
#define G_LOG_DOMAIN "player_thread"
#include "player/crossfade.h"

#include "db/tag.h"
#include "pcm/pcm_mix.h"
#include "player/music_chunk.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace qlx {

namespace {

// pcm_mix knows host-order samples of up to 24 bits only; anything else would end the
// process (32 bits) or turn into noise (the other byte order).
bool mixable(const audio_format &format)
{
	return format.bits <= 24 && !format.reverse_endian;
}

} // namespace

unsigned cross_fade_calc(float duration, float total_time, const audio_format &format,
                         const audio_format &old_format, unsigned max_chunks)
{
	if (duration <= 0 || duration >= total_time || !(format == old_format) || !mixable(format))
		return 0;

	assert(format.bits > 0);
	assert(format.channels > 0);
	assert(format.sample_rate > 0);

	const unsigned chunks_per_second = unsigned(uint64_t(format.sample_rate) *
	                                            audio_format_frame_size(format) / CHUNK_SIZE);
	const unsigned chunks = unsigned(duration * float(chunks_per_second) + 0.5f);
	return std::min(chunks, max_chunks);
}

void cross_fade_apply(music_chunk *a, const music_chunk *b, const audio_format &format,
                      unsigned current_chunk, unsigned num_chunks)
{
	assert(a != nullptr);
	assert(b != nullptr);
	assert(a->length == 0 || b->length == 0 || a->audio_format == b->audio_format);
	assert(current_chunk <= num_chunks);
	assert(num_chunks > 0);

	if (a->tag == nullptr && b->tag != nullptr)
		a->tag = tag_dup(b->tag);

	const size_t common = std::min(a->length, b->length);
	if (common > 0)
		pcm_mix(a->data, b->data, common, format, float(current_chunk) / float(num_chunks));

	if (b->length > a->length) {
		if (a->length == 0)
			a->audio_format = b->audio_format;
		memcpy(a->data + a->length, b->data + a->length, b->length - a->length);
		a->length = b->length;
	}
}

} // namespace qlx
