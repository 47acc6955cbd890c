// mp4_plugin.h — decoder plug-in "mp4": AAC audio in MP4/M4A files through libfaad, the
// container read by our own MP4 reader, with a table of sample start times for seeks.
#pragma once

namespace qlx {

struct decoder_plugin;

extern const decoder_plugin mp4_decoder_plugin;

} // namespace qlx
