// archive_input_plugin.h — input plug-in "archive": absolute paths that run through an
// archive file, opened as a member stream by the archive plug-in of the file's suffix.
#pragma once

namespace qlx {

struct input_plugin;

extern const input_plugin archive_input_plugin;

} // namespace qlx
