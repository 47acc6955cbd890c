// output_api.h — the audio output plug-in record. Built-in outputs and the separately built
// hardware plug-in (loaded with dlopen, the record looked up by its "type" name) both
// include this header, so the record holds only C-compatible types and its layout is
// pinned below. All calls on one instance come from that output's thread.
#pragma once
#include "mixer/mixer_api.h"
#include "pcm/audio_format.h"
#include <cstddef>
#include <glib.h>

namespace qlx {

struct config_param;
struct tag;

struct audio_output_plugin {
	// Matched against the block's "type".
	const char *name;

	// True if the plugin can play on the system's default device; used only for
	// auto-detection. May be null.
	bool (*test_default_device)(void);

	// Creates the instance. `audio_format` is given only when the block has a "format"
	// setting; `param` is null for an auto-detected output. Null on failure, with the
	// error set.
	void *(*init)(const audio_format *audio_format, const config_param *param,
	              GError **error_r);
	void (*finish)(void *data);

	// Opens the device; may change the format to one the device accepts.
	bool (*open)(void *data, audio_format *audio_format, GError **error_r);
	void (*close)(void *data);

	// A tag that takes effect at the current position. May be null.
	void (*send_tag)(void *data, const struct tag *tag);

	// Writes PCM in the opened format and returns the bytes consumed: a positive multiple
	// of the frame size, at most `size`; 0 means failure with the error set.
	size_t (*play)(void *data, const void *chunk, size_t size, GError **error_r);

	// Drops everything buffered in the device. May be null.
	void (*cancel)(void *data);

	// Called repeatedly while paused, waiting a little each time. False, or no pause at
	// all, makes the framework close the device for the pause. May be null.
	bool (*pause)(void *data);

	// The device's hardware mixer. May be null.
	const struct mixer_plugin *mixer_plugin;
};

// Optional, beside the record and never in it (plug-ins built with the eleven slots
// above must keep working): called repeatedly once the last chunk was played, waiting a
// little each time, so that the device plays out what it holds before it is closed;
// false once it holds nothing more (or gives up on a device that stalls). A loaded
// plug-in exports it as the record's symbol name followed by AUDIO_OUTPUT_DRAIN_SUFFIX;
// without one the device is taken to hold nothing that play() has not played.
typedef bool (*audio_output_drain_fn)(void *data);
inline constexpr const char AUDIO_OUTPUT_DRAIN_SUFFIX[] = "_drain";

// The daemon and the plug-ins must agree on these records byte for byte, on the 32-bit
// target as on the build host.
static_assert(sizeof(bool) == 1);
static_assert(sizeof(audio_format) == 8);
static_assert(offsetof(audio_format, sample_rate) == 0);
static_assert(offsetof(audio_format, bits) == 4);
static_assert(offsetof(audio_format, channels) == 5);
static_assert(offsetof(audio_format, reverse_endian) == 6);

static_assert(offsetof(audio_output_plugin, name) == 0 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, test_default_device) == 1 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, init) == 2 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, finish) == 3 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, open) == 4 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, close) == 5 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, send_tag) == 6 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, play) == 7 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, cancel) == 8 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, pause) == 9 * sizeof(void *));
static_assert(offsetof(audio_output_plugin, mixer_plugin) == 10 * sizeof(void *));
static_assert(sizeof(audio_output_plugin) == 11 * sizeof(void *));

} // namespace qlx
