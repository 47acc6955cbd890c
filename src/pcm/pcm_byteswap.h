// pcm_byteswap.h — byte order reversal of 16- and 32-bit sample words.
#pragma once
#include "pcm/pcm_buffer.h"
#include <cstddef>
#include <cstdint>

namespace qlx {

// `size` is in bytes; a trailing partial word is dropped.
const int16_t *pcm_byteswap_16(pcm_buffer &buffer, const int16_t *src, size_t size);
const int32_t *pcm_byteswap_32(pcm_buffer &buffer, const int32_t *src, size_t size);

} // namespace qlx
