// normalize.cpp — volume normalization: a peak-tracking compressor over the last few
// hundred blocks of 16-bit stereo.
#define G_LOG_DOMAIN "normalize"
#include "pcm/normalize.h"
#include "core/conf.h"
#include <algorithm>
#include <cstdint>
#include <vector>

namespace qlx {

bool normalizationEnabled = false;

namespace {

struct compressor {
	bool monitor = false; // accepted, but this build has no monitor display
	bool anticlip = false;
	int target = 0;
	int maxgain = 0;
	int smooth = 0;

	// One peak per block; empty while the compressor is not configured.
	std::vector<int> peaks;
	int pn = -1; // index of the latest bucket; -1 before the first block

	int gain_current = 0; // units of 1/1024
	int gain_target = 0;
	long clipped = 0;
};

compressor comp;

} // namespace

void initNormalization()
{
	normalizationEnabled = config_get_bool(CONF_VOLUME_NORMALIZATION, false);
	if (normalizationEnabled)
		CompressCfg(false, false, 25000, 32, 8, 400);
}

void finishNormalization()
{
	if (normalizationEnabled)
		CompressFree();
}

void normalizeData(void *buffer, size_t size, const audio_format &format)
{
	if (format.bits != 16 || format.channels != 2)
		return;
	CompressDo(buffer, size);
}

void CompressCfg(bool monitor, bool anticlip, int target, int maxgain, int smooth, unsigned buckets)
{
	comp.monitor = monitor;
	comp.anticlip = anticlip;
	comp.target = target;
	comp.maxgain = maxgain;
	comp.smooth = smooth;
	comp.peaks.resize(buckets, 0);
}

void CompressFree()
{
	comp = compressor{};
}

compress_status CompressStatus()
{
	return {comp.gain_current, comp.gain_target, comp.clipped};
}

void CompressDo(void *data, size_t size)
{
	if (comp.peaks.empty())
		return;

	auto *audio = static_cast<int16_t *>(data);
	const size_t n = size / sizeof(int16_t);
	const int buckets = int(comp.peaks.size());

	if (comp.pn == -1)
		std::fill(comp.peaks.begin(), comp.peaks.end(), 0);
	comp.pn = (comp.pn + 1) % buckets;

	int peak = 1;
	size_t pos = 0;
	for (size_t i = 0; i < n; ++i) {
		int val = audio[i];
		if (val > peak) {
			peak = val;
			pos = i;
		} else if (-val > peak) {
			peak = -val;
			pos = i;
		}
	}
	comp.peaks[comp.pn] = peak;

	// A louder block still in the history wins; its position is not in this block.
	for (int p : comp.peaks) {
		if (p > peak) {
			peak = p;
			pos = 0;
		}
	}

	int gn = (comp.target << 10) / peak;
	if (gn < 1 << 10)
		gn = 1 << 10; // never attenuate

	comp.gain_target = (comp.gain_target * ((1 << comp.smooth) - 1) + gn) >> comp.smooth;
	if (comp.gain_target < gn)
		++comp.gain_target;
	else if (comp.gain_target > gn)
		--comp.gain_target;

	if (comp.gain_target > comp.maxgain << 10)
		comp.gain_target = comp.maxgain << 10;

	// The gain at which the peak would reach full scale; reach it by the peak's sample.
	size_t ramp;
	if ((1 << 25) / peak < comp.gain_target) {
		comp.gain_target = (1 << 25) / peak;
		ramp = comp.anticlip || pos == 0 ? 1 : pos;
	} else {
		// Measured in bytes while the loop counts samples: a block moves the gain
		// only half-way, which smooths it further.
		ramp = size == 0 ? 1 : size;
	}

	// 16.16 fixed point. The gain is at most 32 × 1024, so gain << 16 fits in 32
	// unsigned bits; steps toward a lower gain wrap and land where they should.
	const int64_t delta =
	        (int64_t(comp.gain_target - comp.gain_current) * 65536) / int64_t(ramp);
	uint32_t gr = uint32_t(comp.gain_current) << 16;
	for (size_t i = 0; i < n; ++i) {
		int gain = int(gr >> 16);
		if (i < ramp)
			gr += uint32_t(delta);
		else if (i == ramp)
			gr = uint32_t(comp.gain_target) << 16;

		int sample = (audio[i] * gain) >> 10;
		if (sample < -32768) {
			comp.clipped += -32768 - sample;
			sample = -32768;
		} else if (sample > 32767) {
			comp.clipped += sample - 32767;
			sample = 32767;
		}
		audio[i] = int16_t(sample);
	}

	comp.gain_current = int(gr >> 16);
}

} // namespace qlx
