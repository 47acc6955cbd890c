// player_thread.h — the player thread: starts the decoder on each song, buffers, hands
// chunks to the outputs, changes songs gaplessly or with a cross-fade, seeks, pauses.
// It owns the music buffer and takes its commands from `pc`.
#pragma once

namespace qlx {

// The thread's body, started by player_create; returns after EXIT.
void player_task();

} // namespace qlx
