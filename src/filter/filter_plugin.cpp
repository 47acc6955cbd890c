// filter_plugin.cpp — the generic filter calls and the list of configurable plug-ins.
#define G_LOG_DOMAIN "filter"
#include "filter/filter_api.h"
#include <cassert>

namespace qlx {

// The null entry at the end is what stops a walk over the list, so new plug-ins go before it.
const filter_plugin *const filter_plugins[] = {
        &null_filter_plugin,
        &chain_filter_plugin,
        &volume_filter_plugin,
        nullptr,
};

filter *filter_new(const filter_plugin *plugin, const config_param *param, GError **error_r)
{
	assert(plugin != nullptr);
	// GLib expects an error location to be empty before an error is set in it, so a caller must
	// clear an earlier error before reusing the variable.
	assert(error_r == nullptr || *error_r == nullptr);

	return plugin->init(param, error_r);
}

void filter_free(filter *f)
{
	assert(f != nullptr);

	// The plug-in's finish releases the instance itself, so `f` must not be used afterwards.
	f->plugin->finish(f);
}

const audio_format *filter_open(filter *f, const audio_format &af, GError **error_r)
{
	assert(f != nullptr);
	assert(audio_format_valid(af));
	assert(error_r == nullptr || *error_r == nullptr);

	const audio_format *out = f->plugin->open(f, af, error_r);
	// A null result means that open failed; only a real format has to be valid.
	assert(out == nullptr || audio_format_valid(*out));
	return out;
}

void filter_close(filter *f)
{
	assert(f != nullptr);

	f->plugin->close(f);
}

const void *filter_filter(filter *f, const void *src, size_t src_size, size_t *dest_size_r,
                          GError **error_r)
{
	assert(f != nullptr);
	assert(src != nullptr);
	// Plug-ins can rely on a non-empty block; a caller whose data has run out must skip the call.
	assert(src_size > 0);
	assert(dest_size_r != nullptr);
	assert(error_r == nullptr || *error_r == nullptr);

	return f->plugin->filter(f, src, src_size, dest_size_r, error_r);
}

} // namespace qlx
