// filter_api.h — the filter plug-in record and the generic calls that dispatch to it.
// A filter transforms PCM between the shared pipe and one output device; each instance is
// used by one output thread at a time.
#pragma once
#include "pcm/audio_format.h"
#include <cstddef>
#include <glib.h>

namespace qlx {

struct config_param;
struct filter_plugin;

// Each plug-in's instance derives from this record.
struct filter {
	const filter_plugin *plugin;
};

// The elaborated `struct filter` is needed inside the record: its last slot is itself
// named `filter`.
struct filter_plugin {
	const char *name;

	// Creates an instance from an optional configuration block.
	struct filter *(*init)(const config_param *param, GError **error_r);
	void (*finish)(struct filter *f);

	// Prepares for the given input; returns the output format, owned by the filter and
	// valid until close.
	const audio_format *(*open)(struct filter *f, const audio_format &af, GError **error_r);
	void (*close)(struct filter *f);

	// Transforms one block. The result belongs to the filter (or is `src`) and stays valid
	// until the next call or close.
	const void *(*filter)(struct filter *f, const void *src, size_t src_size,
	                      size_t *dest_size_r, GError **error_r);
};

// The plug-ins that configuration can name, null-terminated: null, chain, volume. The
// convert filter is created only directly.
extern const filter_plugin *const filter_plugins[];

extern const filter_plugin null_filter_plugin;
extern const filter_plugin chain_filter_plugin;
extern const filter_plugin convert_filter_plugin;
extern const filter_plugin volume_filter_plugin;

filter *filter_new(const filter_plugin *plugin, const config_param *param, GError **error_r);
void filter_free(filter *f);

const audio_format *filter_open(filter *f, const audio_format &af, GError **error_r);
void filter_close(filter *f);

const void *filter_filter(filter *f, const void *src, size_t src_size, size_t *dest_size_r,
                          GError **error_r);

} // namespace qlx
