// mixer_all.h — the volume over the mixers of all outputs. Main thread.
#pragma once

namespace qlx {

// The integer mean over the enabled outputs whose mixer answers; -1 when none does.
int mixer_all_get_volume();

// volume ≤ 100; every enabled output's mixer is tried. True if one succeeded.
bool mixer_all_set_volume(unsigned volume);

// Every software mixer, of enabled and disabled outputs alike.
void mixer_all_set_software_volume(unsigned volume);

} // namespace qlx
