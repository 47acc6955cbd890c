// pcm_convert.cpp — the conversion pipeline.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_convert.h"
#include "pcm/pcm_byteswap.h"
#include "pcm/pcm_channels.h"
#include "pcm/pcm_format.h"

namespace qlx {
namespace {

// The per-width stages; 24-bit samples share the 32-bit resampler and byte swap since
// they live in 32-bit words.
const void *convert_16(pcm_convert_state &state, const audio_format &src_format, const void *src,
                       size_t src_size, const audio_format &dest_format, size_t *dest_size_r,
                       GError **error_r)
{
	// Running byte count of `buf`. Each stage takes it by value and writes the new count through
	// the pointer, so passing `len` and `&len` in one call is fine.
	size_t len;
	// Sources of 24 and 32 bits are dithered here, and the error carried in state.dither links one
	// block to the next, so the blocks of a stream must arrive in order. A 16-bit source passes
	// through uncopied.
	const int16_t *buf = pcm_convert_to_16(state.format_buffer, state.dither, src_format.bits,
	                                       src, src_size, &len);
	if (buf == nullptr) {
		g_set_error(error_r, pcm_convert_quark(), 0,
		            "Conversion from %u to 16 bit is not implemented",
		            unsigned(src_format.bits));
		return nullptr;
	}

	// The test is required, not just a shortcut: the channel stage returns nullptr for equal
	// counts, which would be reported as an error.
	if (src_format.channels != dest_format.channels) {
		buf = pcm_convert_channels_16(state.channels_buffer, dest_format.channels,
		                              src_format.channels, buf, len, &len);
		if (buf == nullptr) {
			g_set_error(error_r, pcm_convert_quark(), 0,
			            "Conversion from %u to %u channels is not implemented",
			            unsigned(src_format.channels), unsigned(dest_format.channels));
			return nullptr;
		}
	}

	// The channel stage has already run, so frames now have the destination's channel count. With
	// the source count, a mono source made stereo would be resampled sample by sample, mixing left
	// and right.
	if (src_format.sample_rate != dest_format.sample_rate)
		buf = pcm_resample_16(state.resample, dest_format.channels, src_format.sample_rate,
		                      buf, len, dest_format.sample_rate, &len);

	// Byte order goes last because the width and channel stages do arithmetic on host-order
	// samples.
	if (dest_format.reverse_endian)
		buf = pcm_byteswap_16(state.byteswap_buffer, buf, len);

	*dest_size_r = len;
	// Points at `src` or at the buffer of whichever stage ran last, so callers must not free it or
	// assume it is a copy.
	return buf;
}

// Serves 24- and 32-bit destinations with the same stage order as convert_16, but without dither:
// going from 32 to 24 bits is a plain shift.
const void *convert_32(pcm_convert_state &state, const audio_format &src_format, const void *src,
                       size_t src_size, const audio_format &dest_format, size_t *dest_size_r,
                       GError **error_r)
{
	// Also picks the channel stage below: 24-bit samples are summed in 32 bits, full-range ones
	// need 64.
	const bool to_24 = dest_format.bits == 24;

	size_t len;
	const int32_t *buf =
	        to_24 ? pcm_convert_to_24(state.format_buffer, src_format.bits, src, src_size, &len)
	              : pcm_convert_to_32(state.format_buffer, src_format.bits, src, src_size,
	                                  &len);
	if (buf == nullptr) {
		g_set_error(error_r, pcm_convert_quark(), 0,
		            "Conversion from %u to %u bit is not implemented",
		            unsigned(src_format.bits), unsigned(dest_format.bits));
		return nullptr;
	}

	// Each stage writes to a buffer of its own, so its output never overwrites the input it is
	// still reading.
	if (src_format.channels != dest_format.channels) {
		buf = to_24 ? pcm_convert_channels_24(state.channels_buffer, dest_format.channels,
		                                      src_format.channels, buf, len, &len)
		            : pcm_convert_channels_32(state.channels_buffer, dest_format.channels,
		                                      src_format.channels, buf, len, &len);
		if (buf == nullptr) {
			g_set_error(error_r, pcm_convert_quark(), 0,
			            "Conversion from %u to %u channels is not implemented",
			            unsigned(src_format.channels), unsigned(dest_format.channels));
			return nullptr;
		}
	}

	// One resampler does for both widths because it copies whole 32-bit words and never computes
	// with them.
	if (src_format.sample_rate != dest_format.sample_rate)
		buf = pcm_resample_32(state.resample, dest_format.channels, src_format.sample_rate,
		                      buf, len, dest_format.sample_rate, &len);

	if (dest_format.reverse_endian)
		buf = pcm_byteswap_32(state.byteswap_buffer, buf, len);

	*dest_size_r = len;
	return buf;
}

} // namespace

// Errors in this domain all carry code 0, so only the message tells the causes apart.
GQuark pcm_convert_quark()
{
	return g_quark_from_static_string("pcm_convert");
}

// Must run before the first pcm_convert; it also clears the dither error and random state, so a
// new stream starts without noise history.
void pcm_convert_init(pcm_convert_state &state)
{
	pcm_resample_init(state.resample);
	pcm_dither_24_init(state.dither);
	pcm_buffer_init(state.format_buffer);
	pcm_buffer_init(state.channels_buffer);
	pcm_buffer_init(state.byteswap_buffer);
}

// The dither state is plain numbers and needs no release. Blocks returned from the state's buffers
// must not be used after this.
void pcm_convert_deinit(pcm_convert_state &state)
{
	pcm_resample_deinit(state.resample);
	pcm_buffer_deinit(state.format_buffer);
	pcm_buffer_deinit(state.channels_buffer);
	pcm_buffer_deinit(state.byteswap_buffer);
}

// Dispatches on the destination width alone; the source width is checked by the first stage.
// `*dest_size_r` is written only on success.
const void *pcm_convert(pcm_convert_state &state, const audio_format &src_format, const void *src,
                        size_t src_size, const audio_format &dest_format, size_t *dest_size_r,
                        GError **error_r)
{
	switch (dest_format.bits) {
	case 16:
		return convert_16(state, src_format, src, src_size, dest_format, dest_size_r,
		                  error_r);
	case 24:
	case 32:
		return convert_32(state, src_format, src, src_size, dest_format, dest_size_r,
		                  error_r);
	}

	// An 8-bit destination ends here too, even when the source is 8-bit and nothing would change.
	g_set_error(error_r, pcm_convert_quark(), 0, "PCM conversion to %u bit is not implemented",
	            unsigned(dest_format.bits));
	return nullptr;
}

} // namespace qlx
