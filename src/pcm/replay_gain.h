// replay_gain.h — per-song replay gain: the record decoders fill from tags, the
// process-wide mode and preamps read at start-up, and the scaling of decoded PCM.
// Applied in the decoder thread only.
#pragma once
#include "pcm/audio_format.h"
#include <cstddef>

namespace qlx {

enum {
	REPLAY_GAIN_OFF = -1,
	REPLAY_GAIN_ALBUM = 0,
	REPLAY_GAIN_TRACK = 1,
};

struct replay_gain_tuple {
	float gain; // dB
	float peak; // linear, 1.0 = full scale
};

struct replay_gain_info {
	replay_gain_tuple tuples[2]; // indexed by REPLAY_GAIN_ALBUM / REPLAY_GAIN_TRACK
	float scale;                 // computed on first use; negative until then
};

// Written once by replay_gain_global_init, before the decoder thread starts.
extern int replay_gain_mode;
extern float replay_gain_preamp;         // linear factor
extern float replay_gain_missing_preamp; // linear factor for songs without data

// Reads "replaygain", "replaygain_preamp" and "replaygain_missing_preamp"; an invalid
// value is fatal.
void replay_gain_global_init();

replay_gain_info *replay_gain_info_new(); // gains and peaks 0, scale not computed
void replay_gain_info_free(replay_gain_info *info);

// Scales `size` bytes in place according to the current mode; `info` may be null for a
// song without replay gain data. The record's scale is computed once, on first use.
void replay_gain_apply(replay_gain_info *info, void *buffer, size_t size,
                       const audio_format &format);

} // namespace qlx
