// update_watch.h — "auto_update": inotify watches on the database's directories, events
// settled and merged into few update jobs, and a rescan by modification times of the
// directories that cannot be watched.
#pragma once

namespace qlx {

// Main thread, once the database is loaded or cleared and update_global_init has run:
// reads "auto_update", "auto_update_depth" and "auto_update_interval" and, when on,
// watches every directory of the tree. Does nothing when "auto_update" is off.
void update_watch_global_init();
void update_watch_global_finish();

// Main thread, when an update job for `path` (nullptr for everything) has ended and
// before the next one starts: brings the watches of that part of the tree in line with
// the database.
void update_watch_job_finished(const char *path);

// Tests and benchmarks: the number of directories watched and of those rescanned by
// the fallback instead.
unsigned update_watch_count();
unsigned update_watch_unwatched_count();

} // namespace qlx
