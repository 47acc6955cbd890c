// normalize.h — volume normalization: a running automatic gain control for 16-bit
// stereo. The compressor state is process-wide and used by the decoder thread only.
#pragma once
#include "pcm/audio_format.h"
#include <cstddef>

namespace qlx {

extern bool normalizationEnabled;

// Reads "volume_normalization" and configures the compressor when it is on.
void initNormalization();
void finishNormalization();

// Compresses the block in place when it is 16-bit stereo; other formats stay untouched.
void normalizeData(void *buffer, size_t size, const audio_format &format);

// The compressor: target peak level, maximum gain in units of unity, smoothing as a shift,
// and the number of blocks whose peaks are remembered.
void CompressCfg(bool monitor, bool anticlip, int target, int maxgain, int smooth,
                 unsigned buckets);
void CompressDo(void *data, size_t size); // interleaved signed 16-bit samples
void CompressFree();

// For inspection: the gains in units of 1/1024, and the total clipping excess.
struct compress_status {
	int gain_current;
	int gain_target;
	long clipped;
};
compress_status CompressStatus();

} // namespace qlx
