// output_thread.h — the thread of one output: it carries out the commands of the
// controlling thread and plays the shared pipe through the filter chain.
#pragma once

namespace qlx {

struct audio_output;

// No command may be pending. Failure to create the thread is fatal.
void audio_output_thread_start(audio_output *ao);

} // namespace qlx
