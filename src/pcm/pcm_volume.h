// pcm_volume.h — software volume with dither. Callable from any thread: the dither
// generator is one process-wide atomic word.
#pragma once
#include "pcm/audio_format.h"
#include <cstddef>

namespace qlx {

inline constexpr int PCM_VOLUME_1 = 1024; // unity gain

// Scales `size` bytes in place; volume 1024 is unity, <= 0 silences. Returns false and
// leaves the buffer alone for widths other than 8, 16 and 24 bits.
bool pcm_volume(void *buffer, size_t size, const audio_format &format, int volume);

// The same result as copying `src` to `dest` and calling pcm_volume on it, in one pass.
// The blocks may be identical but must not otherwise overlap.
bool pcm_volume_copy(void *dest, const void *src, size_t size, const audio_format &format,
                     int volume);

} // namespace qlx
