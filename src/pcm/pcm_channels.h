// pcm_channels.h — channel count conversion: mono to stereo, stereo to mono, and any
// count of three or more down to stereo. Returns nullptr for other pairs.
#pragma once
#include "pcm/pcm_buffer.h"
#include <cstddef>
#include <cstdint>

namespace qlx {

const int16_t *pcm_convert_channels_16(pcm_buffer &buffer, unsigned dest_channels,
                                       unsigned src_channels, const int16_t *src, size_t src_size,
                                       size_t *dest_size_r);

// 24-bit samples in 32-bit words.
const int32_t *pcm_convert_channels_24(pcm_buffer &buffer, unsigned dest_channels,
                                       unsigned src_channels, const int32_t *src, size_t src_size,
                                       size_t *dest_size_r);

const int32_t *pcm_convert_channels_32(pcm_buffer &buffer, unsigned dest_channels,
                                       unsigned src_channels, const int32_t *src, size_t src_size,
                                       size_t *dest_size_r);

} // namespace qlx
