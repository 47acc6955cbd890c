// audio_config.cpp — the forced output format.
#define G_LOG_DOMAIN "output"
#include "output/audio_config.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "filter/audio_parser.h"
#include "player/decoder_output_format.h"

#include <glib.h>

namespace qlx {

namespace {

// Written before the decoder thread starts and after it ends.
audio_format configured_audio_format{};

} // namespace

// Registers getOutputAudioFormat only when the setting has a value; otherwise it returns early and
// leaves the decoder's source untouched.
void initAudioConfig()
{
	const config_param *param = config_get_param(CONF_AUDIO_OUTPUT_FORMAT);
	if (param == nullptr || !param->has_value)
		return;

	GError *error = nullptr;
	if (!audio_format_parse(configured_audio_format, param->value.c_str(), &error)) {
		const unique_gerror owned(error);
		// GLib aborts on G_LOG_LEVEL_ERROR, so a failed parse does not go on to register the
		// source.
		g_log(nullptr, G_LOG_LEVEL_ERROR, "error parsing \"%s\" at line %i: %s",
		      CONF_AUDIO_OUTPUT_FORMAT, param->line, error->message);
	}

	decoder_set_output_format_source(getOutputAudioFormat);
}

void finishAudioConfig()
{
	// Unregistered first, so that the source is withdrawn before the format it reads is cleared.
	decoder_set_output_format_source(nullptr);
	audio_format_clear(configured_audio_format);
}

void getOutputAudioFormat(const audio_format &in, audio_format &out)
{
	// One format is taken whole; fields of the two are not mixed.
	out = audio_format_defined(configured_audio_format) ? configured_audio_format : in;
}

} // namespace qlx
