// pcm_format.h — sample width conversion between 8, 16, 24 (in 32-bit words) and 32 bits.
// Each returns the source itself when the width already matches, a block in `buffer`
// otherwise, or nullptr when the source width is not supported.
#pragma once
#include "pcm/pcm_buffer.h"
#include "pcm/pcm_dither.h"
#include <cstddef>
#include <cstdint>

namespace qlx {

const int16_t *pcm_convert_to_16(pcm_buffer &buffer, pcm_dither &dither, unsigned src_bits,
                                 const void *src, size_t src_size, size_t *dest_size_r);

const int32_t *pcm_convert_to_24(pcm_buffer &buffer, unsigned src_bits, const void *src,
                                 size_t src_size, size_t *dest_size_r);

const int32_t *pcm_convert_to_32(pcm_buffer &buffer, unsigned src_bits, const void *src,
                                 size_t src_size, size_t *dest_size_r);

} // namespace qlx
