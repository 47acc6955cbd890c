// event_pipe.h — wakes the main loop from any thread (or a signal handler) and runs a
// callback there; repeated posts of one event before it runs collapse into one call.
#pragma once

namespace qlx {

enum pipe_event {
	PIPE_EVENT_UPDATE,   // a database update job ended
	PIPE_EVENT_DELETE,   // the update thread asks to remove a vanished song
	PIPE_EVENT_IDLE,     // idle flags were raised
	PIPE_EVENT_PLAYLIST, // the player started the next song or stopped
	PIPE_EVENT_TAG,      // the playing stream's tag changed
	PIPE_EVENT_RELOAD,   // SIGHUP
	PIPE_EVENT_MAX
};

using event_pipe_callback_t = void (*)();

void event_pipe_init();   // main thread; adds a watch to the default main context
void event_pipe_deinit();
void event_pipe_register(enum pipe_event event, event_pipe_callback_t callback);
void event_pipe_emit(enum pipe_event event);      // any thread
void event_pipe_emit_fast(enum pipe_event event); // async-signal-safe

} // namespace qlx
