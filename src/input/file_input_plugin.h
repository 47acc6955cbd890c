// file_input_plugin.h — input plug-in "file": absolute local paths.
#pragma once

namespace qlx {

struct input_plugin;

extern const input_plugin file_input_plugin;

} // namespace qlx
