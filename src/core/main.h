// main.h — process-wide globals of the main thread.
#pragma once
#include "core/notify.h"
#include <glib.h>
#include <thread>

namespace qlx {

extern std::thread::id main_task; // the main thread, taken once the user is switched
extern GMainLoop *main_loop;
extern notify main_notify; // the main thread waits here for the player thread

} // namespace qlx
