// log.h — the process-wide glib log handler: console, log file (via stderr) or syslog.
// Configured on the main thread at start-up; the handler runs on any thread.
#pragma once

namespace qlx {

void log_early_init(bool verbose);
void log_init(bool verbose, bool use_stdout);
void setup_log_output(bool use_stdout);
int cycle_log_files(); // 0, or -1 when the log file could not be reopened
void close_log_files();

} // namespace qlx
