// sig_handlers.h — the daemon's signal dispositions: SIGPIPE ignored, SIGINT and SIGTERM
// quit main_loop, SIGHUP reopens the log files through the event pipe.
#pragma once

namespace qlx {

// Main thread, once, after event_pipe_init (it registers PIPE_EVENT_RELOAD).
void initSigHandlers();

} // namespace qlx
