// audiofile_plugin.h — decoder plug-in "audiofile": WAV, AU and AIFF through
// libaudiofile, which reads the input stream through a virtual file.
#pragma once

namespace qlx {

struct decoder_plugin;

extern const decoder_plugin audiofile_decoder_plugin;

} // namespace qlx
