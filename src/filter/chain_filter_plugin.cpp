// chain_filter_plugin.cpp — runs a block through each child in turn.
#define G_LOG_DOMAIN "filter"
#include "filter/chain_filter_plugin.h"
#include <algorithm>
#include <cassert>
#include <vector>

namespace qlx {
namespace {

struct chain_child {
	filter *f;
	// Whether this child is open. A failure closes the children before the failing
	// one at once; the chain's own close (which the output framework calls after every
	// failure) must then not close them a second time.
	bool open = false;
};

struct chain_filter : filter {
	std::vector<chain_child> children;
	audio_format in_format{}; // the output format of a chain without children
};

chain_filter *to_chain(filter *f)
{
	assert(f->plugin == &chain_filter_plugin);
	return static_cast<chain_filter *>(f);
}

// Closes the open children in front of `until`, which must belong to the chain.
void chain_close_until(chain_filter &chain, const filter *until)
{
	auto end = std::find_if(chain.children.begin(), chain.children.end(),
	                        [until](const chain_child &c) { return c.f == until; });
	assert(end != chain.children.end());

	for (auto it = chain.children.begin(); it != end; ++it) {
		if (it->open) {
			filter_close(it->f);
			it->open = false;
		}
	}
}

filter *chain_filter_init(const config_param *, GError **)
{
	auto *chain = new chain_filter;
	chain->plugin = &chain_filter_plugin;
	return chain;
}

void chain_filter_finish(filter *f)
{
	chain_filter *chain = to_chain(f);
	for (const chain_child &c : chain->children)
		filter_free(c.f);
	delete chain;
}

const audio_format *chain_filter_open(filter *f, const audio_format &af, GError **error_r)
{
	chain_filter *chain = to_chain(f);
	chain->in_format = af;

	const audio_format *format = &chain->in_format;
	for (chain_child &c : chain->children) {
		assert(!c.open);
		const audio_format *out = filter_open(c.f, *format, error_r);
		if (out == nullptr) {
			chain_close_until(*chain, c.f);
			return nullptr;
		}
		c.open = true;
		format = out;
	}

	return format;
}

void chain_filter_close(filter *f)
{
	chain_filter *chain = to_chain(f);
	for (chain_child &c : chain->children) {
		if (c.open) {
			filter_close(c.f);
			c.open = false;
		}
	}
}

const void *chain_filter_filter(filter *f, const void *src, size_t src_size, size_t *dest_size_r,
                                GError **error_r)
{
	chain_filter *chain = to_chain(f);
	for (const chain_child &c : chain->children) {
		// Each child's output buffer is its own and lives until its next call, so
		// the data is handed on without copying.
		src = filter_filter(c.f, src, src_size, &src_size, error_r);
		if (src == nullptr) {
			chain_close_until(*chain, c.f);
			return nullptr;
		}
		if (src_size == 0)
			break; // nothing left for the next child, which expects data
	}

	*dest_size_r = src_size;
	return src;
}

} // namespace

const filter_plugin chain_filter_plugin = {
        .name = "chain",
        .init = chain_filter_init,
        .finish = chain_filter_finish,
        .open = chain_filter_open,
        .close = chain_filter_close,
        .filter = chain_filter_filter,
};

filter *filter_chain_new()
{
	filter *chain = filter_new(&chain_filter_plugin, nullptr, nullptr);
	assert(chain != nullptr);
	return chain;
}

void filter_chain_append(filter *f, filter *child)
{
	assert(child != nullptr);
	to_chain(f)->children.push_back(chain_child{child});
}

} // namespace qlx
