// idle.h — the process-wide mask of changed-state flags that clients wait for with "idle".
#pragma once

namespace qlx {

inline constexpr unsigned IDLE_DATABASE = 0x1;
inline constexpr unsigned IDLE_STORED_PLAYLIST = 0x2;
inline constexpr unsigned IDLE_PLAYLIST = 0x4;
inline constexpr unsigned IDLE_PLAYER = 0x8;
inline constexpr unsigned IDLE_MIXER = 0x10;
inline constexpr unsigned IDLE_OUTPUT = 0x20;
inline constexpr unsigned IDLE_OPTIONS = 0x40;
inline constexpr unsigned IDLE_STICKER = 0x80;
inline constexpr unsigned IDLE_UPDATE = 0x100;

void idle_init();
void idle_deinit();
void idle_add(unsigned flags); // any thread; posts PIPE_EVENT_IDLE
unsigned idle_get();           // returns the mask and clears it
const char *const *idle_get_names(); // name of bit i at index i, nullptr-terminated

} // namespace qlx
