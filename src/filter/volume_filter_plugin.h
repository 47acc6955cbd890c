// volume_filter_plugin.h — software volume. The level may be set from another thread than
// the one filtering: it is read once per block.
#pragma once
#include "filter/filter_api.h"

namespace qlx {

unsigned volume_filter_get(const filter *f);        // 0 … PCM_VOLUME_1
void volume_filter_set(filter *f, unsigned volume); // at most PCM_VOLUME_1

} // namespace qlx
