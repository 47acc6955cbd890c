// flac_plugin.h — decoder plug-ins "flac" (native FLAC streams and files, and the
// virtual tracks of an embedded cue sheet) and "oggflac" (FLAC in Ogg).
#pragma once

namespace qlx {

struct decoder_plugin;

extern const decoder_plugin flac_decoder_plugin;
extern const decoder_plugin oggflac_decoder_plugin;

} // namespace qlx
