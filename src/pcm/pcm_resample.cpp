// pcm_resample.cpp — the resampling stage; here always the fallback resampler.
#define G_LOG_DOMAIN "pcm"
#include "pcm/pcm_resample.h"

namespace qlx {

void pcm_resample_init(pcm_resample_state &state)
{
	pcm_buffer_init(state.buffer);
}

// The fallback's deinit releases state.buffer, so a block returned by either resample call is gone
// afterwards.
void pcm_resample_deinit(pcm_resample_state &state)
{
	pcm_resample_fallback_deinit(state);
}

// The state keeps no position between calls, so each block starts again at its own first source
// frame. Both rates and `channels` must be nonzero.
const int16_t *pcm_resample_16(pcm_resample_state &state, unsigned channels, unsigned src_rate,
                               const int16_t *src, size_t src_size, unsigned dest_rate,
                               size_t *dest_size_r)
{
	return pcm_resample_fallback_16(state, channels, src_rate, src, src_size, dest_rate,
	                                dest_size_r);
}

// Shares state.buffer with the 16-bit variant, so a call to either one invalidates the previous
// result.
const int32_t *pcm_resample_32(pcm_resample_state &state, unsigned channels, unsigned src_rate,
                               const int32_t *src, size_t src_size, unsigned dest_rate,
                               size_t *dest_size_r)
{
	return pcm_resample_fallback_32(state, channels, src_rate, src, src_size, dest_rate,
	                                dest_size_r);
}

} // namespace qlx
