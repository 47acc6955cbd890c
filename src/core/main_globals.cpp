// main_globals.cpp — the main thread's globals, in the library so that every module
// (and its tests) links without the executable's main.
#define G_LOG_DOMAIN "main"

#include "core/main.h"

namespace qlx {

std::thread::id main_task;
GMainLoop *main_loop = nullptr;
notify main_notify;

} // namespace qlx
