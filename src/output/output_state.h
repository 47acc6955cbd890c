// output_state.h — the outputs' lines in the state file: which outputs are disabled.
// Main thread.
#pragma once
#include <cstdio>

namespace qlx {

// One "audio_device_state:%d:%s" line per output, in array order.
void saveAudioDevicesState(FILE *fp);

// True when the line is an output line. Only a 0 has an effect: it disables the output
// named by the rest of the line.
bool readAudioDevicesState(const char *line);

} // namespace qlx
