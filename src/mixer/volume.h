// volume.h — the global volume that clients read and set, with a one-second cache of the
// read value and the state-file line of the software volume. Main thread only.
#pragma once
#include <cstdio>

namespace qlx {

void volume_init();
void volume_finish();

// 0 to 100, or -1 when no enabled output has a usable mixer. The mixers are asked at
// most once a second, and again at once after volume_level_change.
int volume_level_get();

// volume ≤ 100; sets every enabled output's mixer. True if one succeeded.
bool volume_level_change(unsigned volume);

void save_sw_volume_state(FILE *fp);
// True for every line with the "sw_volume: " prefix, valid or not.
bool read_sw_volume_state(const char *line);

} // namespace qlx
