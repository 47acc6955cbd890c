// crossfade.h — how long a cross-fade into the next song lasts, and the mixing of one
// chunk of the old song with one of the new. Player thread.
#pragma once
#include "pcm/audio_format.h"

namespace qlx {

struct music_chunk;

// The fade's length in chunks for `duration` seconds into a song of `total_time`
// seconds whose output format is `format`, while the outputs play `old_format`; at
// most max_chunks. 0 means no cross-fade: none asked for, a song not longer than the
// fade (or of unknown length), a change of format, or a format that cannot be mixed.
unsigned cross_fade_calc(float duration, float total_time, const audio_format &format,
                         const audio_format &old_format, unsigned max_chunks);

// Mixes b (the new song's chunk) into a (the old song's, which becomes the result).
// The old song's share is current_chunk / num_chunks, so it fades out as its
// remaining chunks run down. Where b is longer, a takes b's bytes beyond its own.
void cross_fade_apply(music_chunk *a, const music_chunk *b, const audio_format &format,
                      unsigned current_chunk, unsigned num_chunks);

} // namespace qlx
