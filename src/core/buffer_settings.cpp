// buffer_settings.cpp — music buffer size and pre-buffering threshold from the configuration.
#define G_LOG_DOMAIN "main"

#include "core/buffer_settings.h"

#include "core/conf.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qlx {

namespace {

GQuark buffer_settings_quark()
{
	return g_quark_from_static_string("buffer_settings");
}

// The setting's text and line, or the default (which is always valid).
const char *setting_text(const char *name, const char *default_value, int *line_r)
{
	const config_param *param = config_get_param(name);
	*line_r = param != nullptr ? param->line : -1;
	return param != nullptr ? param->value.c_str() : default_value;
}

} // namespace

bool parse_audio_buffer_size(const char *text, int line, unsigned *chunks_r, GError **error_r)
{
	char *end;
	errno = 0;
	const long long kib = strtoll(text, &end, 10);
	// Negative sizes are no more positive integers than 0 is.
	if (end == text || *end != 0 || kib <= 0) {
		g_set_error(error_r, buffer_settings_quark(), 0,
		            "buffer size \"%s\" is not a positive integer, line %i\n", text, line);
		return false;
	}

	// 64-bit and saturating, so that no value wraps around on a 32-bit box.
	const long long bytes = kib > LLONG_MAX / 1024 ? LLONG_MAX : kib * 1024;
	const long long chunks = bytes / BUFFER_CHUNK_BYTES;
	if (chunks > MAX_BUFFER_CHUNKS) {
		g_set_error(error_r, buffer_settings_quark(), 0,
		            "buffer size \"%lli\" is too big\n", bytes);
		return false;
	}
	// Below one chunk's worth the pool would be empty and nothing could ever play.
	if (chunks < 1) {
		g_set_error(error_r, buffer_settings_quark(), 0,
		            "buffer size \"%lli\" is too small\n", bytes);
		return false;
	}

	*chunks_r = static_cast<unsigned>(chunks);
	return true;
}

bool parse_buffer_before_play(const char *text, int line, float *percent_r, GError **error_r)
{
	char *end;
	const float percent = strtof(text, &end);
	// A lone "%" has no number, and NaN compares false with both bounds.
	if (end == text || *end != '%' || !(percent >= 0.0f && percent <= 100.0f)) {
		g_set_error(error_r, buffer_settings_quark(), 0,
		            "buffered before play \"%s\" is not a positive percentage and less "
		            "than 100 percent, line %i",
		            text, line);
		return false;
	}

	*percent_r = percent;
	return true;
}

unsigned buffered_before_play_chunks(unsigned chunks, float percent)
{
	const float fraction = percent / 100.0f;
	const unsigned buffered = static_cast<unsigned>(static_cast<float>(chunks) * fraction);
	return buffered > chunks ? chunks : buffered;
}

buffer_settings buffer_settings_from_config()
{
	GError *error = nullptr;
	int line;

	const char *size = setting_text(CONF_AUDIO_BUFFER_SIZE, DEFAULT_BUFFER_SIZE, &line);
	unsigned chunks = 0;
	if (!parse_audio_buffer_size(size, line, &chunks, &error))
		g_error("%s", error->message);

	const char *before =
	        setting_text(CONF_BUFFER_BEFORE_PLAY, DEFAULT_BUFFER_BEFORE_PLAY, &line);
	float percent = 0;
	if (!parse_buffer_before_play(before, line, &percent, &error))
		g_error("%s", error->message);

	return {chunks, buffered_before_play_chunks(chunks, percent)};
}

} // namespace qlx
