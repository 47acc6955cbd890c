// pcm_byteswap.cpp — byte order reversal.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_byteswap.h"

namespace qlx {

// Reverses the byte order of samples into the caller's scratch buffer, where the result stays
// valid until that buffer is next requested. The source must not lie in the same buffer, which may
// be freed to grow.
const int16_t *pcm_byteswap_16(pcm_buffer &buffer, const int16_t *src, size_t size)
{
	// A trailing partial sample is dropped: 7 bytes give 3 samples.
	size_t n = size / sizeof(int16_t);
	auto *dest = static_cast<uint16_t *>(pcm_buffer_get(buffer, n * sizeof(int16_t)));
	const auto *s = reinterpret_cast<const uint16_t *>(src);
	for (size_t i = 0; i < n; ++i)
		dest[i] = __builtin_bswap16(s[i]);
	return reinterpret_cast<const int16_t *>(dest);
}

const int32_t *pcm_byteswap_32(pcm_buffer &buffer, const int32_t *src, size_t size)
{
	size_t n = size / sizeof(int32_t);
	auto *dest = static_cast<uint32_t *>(pcm_buffer_get(buffer, n * sizeof(int32_t)));
	const auto *s = reinterpret_cast<const uint32_t *>(src);
	for (size_t i = 0; i < n; ++i)
		dest[i] = __builtin_bswap32(s[i]);
	return reinterpret_cast<const int32_t *>(dest);
}

} // namespace qlx
