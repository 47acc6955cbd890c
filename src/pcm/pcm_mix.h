// pcm_mix.h — weighted sum of two blocks for cross-fading. Callable from any thread.
#pragma once
#include "pcm/audio_format.h"
#include <cstddef>

namespace qlx {

// buffer1 = buffer1 * w + buffer2 * (1 - w), where w = sin(portion1 * pi / 2)^2.
// 8, 16 and 24 bits only; any other width is fatal.
void pcm_mix(void *buffer1, const void *buffer2, size_t size, const audio_format &format,
             float portion1);

} // namespace qlx
