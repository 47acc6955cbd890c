// replay_gain.cpp — replay gain settings and scaling.
#define G_LOG_DOMAIN "replay_gain"
#include "pcm/replay_gain.h"
#include "core/conf.h"
#include "pcm/pcm_volume.h"
#include <cmath>
#include <cstring>
#include <glib.h>

namespace qlx {

int replay_gain_mode = REPLAY_GAIN_OFF;
float replay_gain_preamp = 1.0f;
float replay_gain_missing_preamp = 1.0f;

namespace {

constexpr const char *mode_names[] = {"album", "track"};

// A preamp in dB, -15 … 15, as a linear factor. `what` starts the fatal messages.
float parse_preamp(const config_param &param, const char *what)
{
	const char *value = param.value.c_str();
	char *end;
	double db = g_ascii_strtod(value, &end);
	// "nan" parses, but no gain can be computed from it.
	if (end == value || *end != '\0' || std::isnan(db))
		g_error("%s \"%s\" is not a number at line %i\n", what, value, param.line);

	if (db < -15 || db > 15)
		g_error("%s \"%s\" is not between -15 and15 at line %i\n", what, value, param.line);

	return std::pow(10.0f, float(db) / 20.0f);
}

float compute_scale(const replay_gain_tuple &tuple)
{
	if (tuple.gain == 0.0f)
		return 1.0f;

	float scale = std::pow(10.0f, tuple.gain / 20.0f) * replay_gain_preamp;
	// A gain that is not a number (a bad tag) is treated as no gain.
	if (std::isnan(scale))
		return 1.0f;

	if (scale > 15.0f)
		scale = 15.0f;

	// Never push the track's peak past full scale.
	if (scale * tuple.peak > 1.0f)
		scale = 1.0f / tuple.peak;

	return scale;
}

} // namespace

void replay_gain_global_init()
{
	replay_gain_mode = REPLAY_GAIN_OFF;
	replay_gain_preamp = 1.0f;
	replay_gain_missing_preamp = 1.0f;

	const config_param *param = config_get_param(CONF_REPLAYGAIN);
	if (param == nullptr)
		return;

	if (param->value == "track")
		replay_gain_mode = REPLAY_GAIN_TRACK;
	else if (param->value == "album")
		replay_gain_mode = REPLAY_GAIN_ALBUM;
	else
		g_error("replaygain value \"%s\" at line %i is invalid\n", param->value.c_str(),
		        param->line);

	param = config_get_param(CONF_REPLAYGAIN_PREAMP);
	if (param != nullptr)
		replay_gain_preamp = parse_preamp(*param, "Replaygain preamp");

	param = config_get_param(CONF_REPLAYGAIN_MISSING_PREAMP);
	if (param != nullptr)
		replay_gain_missing_preamp = parse_preamp(*param, "Replaygain missing preamp");
}

replay_gain_info *replay_gain_info_new()
{
	auto *info = g_new(replay_gain_info, 1);
	for (auto &tuple : info->tuples)
		tuple = replay_gain_tuple{0.0f, 0.0f};
	info->scale = -1.0f;
	return info;
}

void replay_gain_info_free(replay_gain_info *info)
{
	g_free(info);
}

void replay_gain_apply(replay_gain_info *info, void *buffer, size_t size,
                       const audio_format &format)
{
	const int mode = replay_gain_mode;
	if (mode != REPLAY_GAIN_ALBUM && mode != REPLAY_GAIN_TRACK)
		return;

	float scale;
	if (info != nullptr) {
		if (info->scale < 0) {
			const replay_gain_tuple &tuple = info->tuples[mode];
			// The system's historic debug lines carry no log domain.
			g_log(nullptr, G_LOG_LEVEL_DEBUG,
			      "computing ReplayGain %s scale with gain %f, peak %f\n",
			      mode_names[mode], double(tuple.gain), double(tuple.peak));
			info->scale = compute_scale(tuple);
		}
		scale = info->scale;
	} else {
		scale = replay_gain_missing_preamp;
		g_log(nullptr, G_LOG_LEVEL_DEBUG, "ReplayGain is missing, computing scale %f\n",
		      double(scale));
	}

	// 32-bit blocks are refused by pcm_volume and stay unscaled.
	pcm_volume(buffer, size, format, int(scale * PCM_VOLUME_1 + 0.5));
}

} // namespace qlx
