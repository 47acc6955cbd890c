// convert_filter_plugin.cpp — converts the pipe's format into the device's.
#define G_LOG_DOMAIN "filter"
#include "filter/convert_filter_plugin.h"
#include "pcm/pcm_convert.h"
#include <cassert>

namespace qlx {
namespace {

// Between open and close, `state` is initialised and the two formats decide whether a block is
// converted or handed through.
struct convert_filter : filter {
	audio_format in_audio_format{};
	audio_format out_audio_format{};
	pcm_convert_state state;
};

convert_filter *to_convert(filter *f)
{
	assert(f->plugin == &convert_filter_plugin);
	return static_cast<convert_filter *>(f);
}

filter *convert_filter_init(const config_param *, GError **)
{
	auto *f = new convert_filter;
	f->plugin = &convert_filter_plugin;
	return f;
}

void convert_filter_finish(filter *f)
{
	// Deleted through the derived type, because `filter` has no virtual destructor.
	delete to_convert(f);
}

const audio_format *convert_filter_open(filter *f, const audio_format &af, GError **)
{
	convert_filter *cf = to_convert(f);
	assert(audio_format_valid(af));

	// Input and output start out equal, so blocks pass through untouched until
	// convert_filter_set() chooses another output.
	cf->in_audio_format = cf->out_audio_format = af;
	pcm_convert_init(cf->state);
	return &cf->out_audio_format;
}

void convert_filter_close(filter *f)
{
	// Pairs with the pcm_convert_init() in open, so each successful open needs exactly one close.
	pcm_convert_deinit(to_convert(f)->state);
}

const void *convert_filter_filter(filter *f, const void *src, size_t src_size, size_t *dest_size_r,
                                  GError **error_r)
{
	convert_filter *cf = to_convert(f);
	// With equal formats the caller gets its own `src` back, so the result lives only as long as
	// that buffer.
	if (cf->in_audio_format == cf->out_audio_format) {
		*dest_size_r = src_size;
		return src;
	}

	return pcm_convert(cf->state, cf->in_audio_format, src, src_size, cf->out_audio_format,
	                   dest_size_r, error_r);
}

} // namespace

const filter_plugin convert_filter_plugin = {
        .name = "convert",
        .init = convert_filter_init,
        .finish = convert_filter_finish,
        .open = convert_filter_open,
        .close = convert_filter_close,
        .filter = convert_filter_filter,
};

void convert_filter_set(filter *f, const audio_format &af)
{
	convert_filter *cf = to_convert(f);
	assert(audio_format_valid(cf->in_audio_format));
	assert(audio_format_valid(cf->out_audio_format));
	assert(audio_format_valid(af));
	assert(!cf->in_audio_format.reverse_endian);

	// Takes effect with the next block. The pointer that open returned refers to this field, so
	// whoever kept it sees the new format as well. A later open resets it to the input format, so
	// this has to be called again after each open.
	cf->out_audio_format = af;
}

} // namespace qlx
