// chain_filter_plugin.h — a filter that runs its children one after the other.
#pragma once
#include "filter/filter_api.h"

namespace qlx {

filter *filter_chain_new();

// The chain takes ownership of `child`. Only while the chain is closed.
void filter_chain_append(filter *chain, filter *child);

} // namespace qlx
