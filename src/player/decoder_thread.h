// decoder_thread.h — the long-lived decoder thread that turns one song at a time into
// PCM chunks, as commanded through `dc`.
#pragma once

namespace qlx {

struct notify;

// Player thread, once when it starts. `client` is the player's notify: the decoder
// thread signals it after every acknowledgement, state change and pushed chunk.
// Failing to create the thread is fatal.
void decoder_thread_start(notify &client);

} // namespace qlx
