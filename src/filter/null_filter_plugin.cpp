// null_filter_plugin.cpp — passes PCM through unchanged.
#define G_LOG_DOMAIN "filter"
#include "filter/filter_api.h"

namespace qlx {
namespace {

// Keeps its own copy of the format, because open must return one that stays valid until close, and
// the caller's `af` may not last that long.
struct null_filter : filter {
	audio_format format{};
};

filter *null_filter_init(const config_param *, GError **)
{
	auto *f = new null_filter;
	f->plugin = &null_filter_plugin;
	return f;
}

void null_filter_finish(filter *f)
{
	// The cast matters: `filter` has no virtual destructor, so the instance has to be deleted as
	// the type it was created as.
	delete static_cast<null_filter *>(f);
}

const audio_format *null_filter_open(filter *f, const audio_format &af, GError **)
{
	auto *nf = static_cast<null_filter *>(f);
	nf->format = af;
	return &nf->format;
}

void null_filter_close(filter *) {}

const void *null_filter_filter(filter *, const void *src, size_t src_size, size_t *dest_size_r,
                               GError **)
{
	*dest_size_r = src_size;
	// No copy is made, so the result is valid only while the caller's buffer is.
	return src;
}

} // namespace

const filter_plugin null_filter_plugin = {
        .name = "null",
        .init = null_filter_init,
        .finish = null_filter_finish,
        .open = null_filter_open,
        .close = null_filter_close,
        .filter = null_filter_filter,
};

} // namespace qlx
