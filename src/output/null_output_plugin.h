// null_output_plugin.h — the built-in output that plays into nowhere, at real-time speed
// unless "sync" is off.
#pragma once

namespace qlx {

struct audio_output_plugin;

extern const audio_output_plugin null_output_plugin;

} // namespace qlx
