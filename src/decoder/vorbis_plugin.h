// vorbis_plugin.h — decoder plug-in "vorbis": Ogg Vorbis through Tremor, the integer
// decoder, with Vorbis comments as tags and replay gain, chained streams and
// page-granular seeking. Ogg FLAC is left to "oggflac".
#pragma once

namespace qlx {

struct decoder_plugin;

extern const decoder_plugin vorbis_decoder_plugin;

} // namespace qlx
