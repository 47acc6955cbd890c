// pcm_format.cpp — sample width conversion.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_format.h"
#include <type_traits>

namespace qlx {
namespace {

// Widening by a left shift through the unsigned type, so negative samples are well defined.
template <typename D, unsigned shift, typename S> void widen(D *dest, const S *src, size_t n)
{
	using U = std::make_unsigned_t<D>;
	// For example int8_t -1 becomes 0xFFFF as uint16_t; shifted by 8 and cut back to 16 bits it is
	// 0xFF00, or -256.
	for (size_t i = 0; i < n; ++i)
		dest[i] = D(U(src[i]) << shift);
}

// `shift` must be the destination width minus the source width, so that full scale maps to full
// scale. The result lives in `buffer`.
template <typename D, typename S, unsigned shift>
const D *widen_into(pcm_buffer &buffer, const void *src, size_t src_size, size_t *dest_size_r)
{
	// Counts whole samples, dropping a trailing partial one: 5 bytes of 16-bit input are 2 samples
	// and yield 8 bytes of 32-bit words.
	size_t n = src_size / sizeof(S);
	*dest_size_r = n * sizeof(D);
	D *dest = static_cast<D *>(pcm_buffer_get(buffer, *dest_size_r));
	widen<D, shift>(dest, static_cast<const S *>(src), n);
	return dest;
}

// 32-bit samples to 24 bits in 32-bit words (arithmetic shift keeps the sign).
const int32_t *narrow_32_to_24(pcm_buffer &buffer, const void *src, size_t src_size,
                               size_t *dest_size_r)
{
	size_t n = src_size / sizeof(int32_t);
	*dest_size_r = n * sizeof(int32_t);
	auto *dest = static_cast<int32_t *>(pcm_buffer_get(buffer, *dest_size_r));
	const auto *s = static_cast<const int32_t *>(src);
	// The shift rounds down without dither: 255 becomes 0 and -1 stays -1.
	for (size_t i = 0; i < n; ++i)
		dest[i] = s[i] >> 8;
	return dest;
}

} // namespace

// Only 24- and 32-bit sources touch `dither`; the 8-bit path is exact, and the 16-bit path hands
// back `src` with its size as given.
const int16_t *pcm_convert_to_16(pcm_buffer &buffer, pcm_dither &dither, unsigned src_bits,
                                 const void *src, size_t src_size, size_t *dest_size_r)
{
	switch (src_bits) {
	case 8:
		return widen_into<int16_t, int8_t, 8>(buffer, src, src_size, dest_size_r);

	case 16:
		*dest_size_r = src_size;
		return static_cast<const int16_t *>(src);

	case 24:
	case 32: {
		// Both widths occupy 32-bit words, so the output takes half the bytes: 4096 in, 1024
		// samples, 2048 out.
		unsigned n = unsigned(src_size / sizeof(int32_t));
		*dest_size_r = size_t(n) * sizeof(int16_t);
		auto *dest = static_cast<int16_t *>(pcm_buffer_get(buffer, *dest_size_r));
		const auto *s = static_cast<const int32_t *>(src);
		if (src_bits == 24)
			pcm_dither_24_to_16(dither, dest, s, n);
		else
			pcm_dither_32_to_16(dither, dest, s, n);
		return dest;
	}
	}

	// Unsupported width; `*dest_size_r` is not written.
	return nullptr;
}

// Results are sign-extended 24-bit values in 32-bit words: an 8-bit -128 shifted by 16 gives
// -8388608, the 24-bit minimum.
const int32_t *pcm_convert_to_24(pcm_buffer &buffer, unsigned src_bits, const void *src,
                                 size_t src_size, size_t *dest_size_r)
{
	switch (src_bits) {
	case 8:
		return widen_into<int32_t, int8_t, 16>(buffer, src, src_size, dest_size_r);
	case 16:
		return widen_into<int32_t, int16_t, 8>(buffer, src, src_size, dest_size_r);
	case 24:
		*dest_size_r = src_size;
		return static_cast<const int32_t *>(src);
	case 32:
		return narrow_32_to_24(buffer, src, src_size, dest_size_r);
	}

	return nullptr;
}

const int32_t *pcm_convert_to_32(pcm_buffer &buffer, unsigned src_bits, const void *src,
                                 size_t src_size, size_t *dest_size_r)
{
	switch (src_bits) {
	case 8:
		return widen_into<int32_t, int8_t, 24>(buffer, src, src_size, dest_size_r);
	case 16:
		return widen_into<int32_t, int16_t, 16>(buffer, src, src_size, dest_size_r);
	case 24:
		// The top byte of a 24-bit sample only repeats its sign, so shifting it out loses nothing:
		// -8388608 becomes the 32-bit minimum.
		return widen_into<int32_t, int32_t, 8>(buffer, src, src_size, dest_size_r);
	case 32:
		*dest_size_r = src_size;
		return static_cast<const int32_t *>(src);
	}

	return nullptr;
}

} // namespace qlx
