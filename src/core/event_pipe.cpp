// event_pipe.cpp — a self-pipe watched by the main loop: a pending flag per event and
// one byte per newly pending event wake the loop, which runs the callbacks.
#define G_LOG_DOMAIN "event_pipe"
#include "core/event_pipe.h"

#include "core/fd_util.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <glib.h>
#include <mutex>
#include <unistd.h>

namespace qlx {

namespace {

// event_pipe_emit_fast stores a flag from signal context, where no lock may be
// taken; a lock-free atomic keeps that store, and the snapshot in invoke, whole.
static_assert(std::atomic<bool>::is_always_lock_free);

int event_pipe_fds[2] = {-1, -1}; // read end, write end (non-blocking)
GIOChannel *event_channel;
guint event_pipe_source_id;

std::mutex event_pipe_mutex;
// Guarded by event_pipe_mutex, except for the store in event_pipe_emit_fast.
std::atomic<bool> event_pipe_pending[PIPE_EVENT_MAX];
event_pipe_callback_t event_pipe_callbacks[PIPE_EVENT_MAX]; // main thread only

gboolean event_pipe_invoke(GIOChannel *, GIOCondition, gpointer)
{
	char buffer[256];
	const ssize_t r = read(event_pipe_fds[0], buffer, sizeof(buffer));
	if (r < 0 && errno != EAGAIN && errno != EINTR)
		g_error("error reading from pipe: %s", g_strerror(errno));

	bool events[PIPE_EVENT_MAX];
	{
		std::lock_guard lock(event_pipe_mutex);
		for (unsigned i = 0; i < PIPE_EVENT_MAX; ++i)
			events[i] = event_pipe_pending[i].exchange(false);
	}

	// Without the lock, so that callbacks may post events themselves.
	for (unsigned i = 0; i < PIPE_EVENT_MAX; ++i) {
		if (!events[i])
			continue;
		assert(event_pipe_callbacks[i] != nullptr);
		event_pipe_callbacks[i]();
	}

	return true;
}

} // namespace

void event_pipe_init()
{
	if (pipe(event_pipe_fds) < 0)
		g_error("Couldn't open pipe: %s", g_strerror(errno));
	if (set_nonblocking(event_pipe_fds[1]) < 0)
		g_error("Couldn't set non-blocking I/O: %s", g_strerror(errno));

	event_channel = g_io_channel_unix_new(event_pipe_fds[0]);
	event_pipe_source_id = g_io_add_watch(event_channel, G_IO_IN, event_pipe_invoke, nullptr);
}

void event_pipe_deinit()
{
	g_source_remove(event_pipe_source_id);
	event_pipe_source_id = 0;
	g_io_channel_unref(event_channel);
	event_channel = nullptr;

	close(event_pipe_fds[0]);
	close(event_pipe_fds[1]);
	event_pipe_fds[0] = event_pipe_fds[1] = -1;

	// A later event_pipe_init starts afresh: callbacks are registered again.
	for (unsigned i = 0; i < PIPE_EVENT_MAX; ++i) {
		event_pipe_pending[i] = false;
		event_pipe_callbacks[i] = nullptr;
	}
}

void event_pipe_register(enum pipe_event event, event_pipe_callback_t callback)
{
	assert(static_cast<unsigned>(event) < PIPE_EVENT_MAX);
	assert(event_pipe_callbacks[event] == nullptr);

	event_pipe_callbacks[event] = callback;
}

void event_pipe_emit(enum pipe_event event)
{
	assert(static_cast<unsigned>(event) < PIPE_EVENT_MAX);

	{
		std::lock_guard lock(event_pipe_mutex);
		if (event_pipe_pending[event])
			return;
		event_pipe_pending[event] = true;
	}

	static constexpr char zero = 0;
	const ssize_t w = write(event_pipe_fds[1], &zero, 1);
	// A full pipe already holds unread bytes, so the loop will wake anyway.
	if (w < 0 && errno != EAGAIN && errno != EINTR)
		g_error("error writing to pipe: %s", g_strerror(errno));
}

void event_pipe_emit_fast(enum pipe_event event)
{
	assert(static_cast<unsigned>(event) < PIPE_EVENT_MAX);

	// The interrupted code may be about to look at errno.
	const int saved_errno = errno;

	event_pipe_pending[event] = true;

	static constexpr char zero = 0;
	[[maybe_unused]] const ssize_t w = write(event_pipe_fds[1], &zero, 1);

	errno = saved_errno;
}

} // namespace qlx
