// mms_input_plugin.h — input plug-in "mms": MMS streams (mms://, mmsh://, mmst://,
// mmsu://) through libmms; never seekable.
#pragma once

namespace qlx {

struct input_plugin;

extern const input_plugin mms_input_plugin;

} // namespace qlx
