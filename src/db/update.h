// update.h — database update jobs: one update thread at a time walks the music
// directory (or one path inside it) and brings the tree in line with the disk; further
// requests wait in a short queue. Songs that vanish are removed from the queue by the
// main thread before they are freed.
#pragma once

namespace qlx {

struct song;

enum update_progress {
	UPDATE_PROGRESS_IDLE = 0,
	UPDATE_PROGRESS_RUNNING = 1,
	UPDATE_PROGRESS_DONE = 2,
};

// Waiting jobs at most, beside the running one.
inline constexpr unsigned UPDATE_QUEUE_MAX = 32;
// Job ids run from 1 to this, then start again at 1.
inline constexpr unsigned UPDATE_JOB_ID_MAX = 32768;

// Main thread, after event_pipe_init: registers the job-finished and song-removal
// events and reads "follow_inside_symlinks" and "follow_outside_symlinks".
void update_global_init();
void update_global_finish();

// Main thread. Starts a job for `path` (UTF-8, relative to the music directory;
// nullptr, "" or "/" for everything), or queues it while one runs; `discard` re-reads
// every file ("rescan"). The id the job has or will get; 0 without a music directory
// or when the queue is full.
unsigned update_enqueue(const char *path, bool discard);

// The running job's id, or 0 when idle.
unsigned isUpdatingDB();

// Shutdown, main thread: makes a running job stop early (it makes no further changes
// and needs no more help from the main loop) and joins it; queued jobs are dropped.
void update_cancel();

// Update thread: the walk itself; whether it changed the tree.
bool update_walk(const char *path, bool discard);

// Update thread: returns once the main thread has taken `song` out of the queue. The
// caller has already taken it out of the tree and holds no database lock.
void update_remove_song(song *song);

// Tests only: the id of the latest started job, so that the next one is id + 1.
void update_set_last_job_id(unsigned id);

} // namespace qlx
