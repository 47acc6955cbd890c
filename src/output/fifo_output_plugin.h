// fifo_output_plugin.h — the built-in output that writes raw PCM into a named pipe.
#pragma once

namespace qlx {

struct audio_output_plugin;

extern const audio_output_plugin fifo_output_plugin;

} // namespace qlx
