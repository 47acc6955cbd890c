// sig_handlers.cpp — the daemon's signal dispositions.
#define G_LOG_DOMAIN "main"

#include "core/sig_handlers.h"

#include "core/event_pipe.h"
#include "core/log.h"
#include "core/main.h"

#include <cerrno>
#include <csignal>
#include <glib-unix.h>
#include <glib.h>

namespace qlx {

namespace {

void reload_event_emitted()
{
	g_debug("got SIGHUP, reopening log files");
	cycle_log_files();
}

// Runs in the main loop, not in signal context: glib's own handler only records the
// signal and wakes the loop, which is what makes quitting from here safe. A signal that
// arrives before the loop runs stays pending until it does, so it is not lost either.
gboolean quit_signal_received(gpointer)
{
	if (main_loop != nullptr)
		g_main_loop_quit(main_loop);
	return G_SOURCE_CONTINUE;
}

void sighup_handler(int)
{
	// The interrupted code may be about to read errno.
	const int saved_errno = errno;
	event_pipe_emit_fast(PIPE_EVENT_RELOAD);
	errno = saved_errno;
}

void install_handler(int signum, void (*handler)(int))
{
	struct sigaction sa = {};
	sigemptyset(&sa.sa_mask);
	// Any thread may take the signal: without SA_RESTART a log rotation would make
	// its blocking reads and writes fail with EINTR.
	sa.sa_flags = SA_RESTART;
	sa.sa_handler = handler;
	if (sigaction(signum, &sa, nullptr) < 0)
		g_error("sigaction() failed: %s", g_strerror(errno));
}

} // namespace

void initSigHandlers()
{
	struct sigaction sa = {};
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	sa.sa_handler = SIG_IGN;
	// Writes to closed sockets then fail with EPIPE instead of killing the daemon.
	while (sigaction(SIGPIPE, &sa, nullptr) < 0 && errno == EINTR) {
	}

	g_unix_signal_add(SIGINT, quit_signal_received, nullptr);
	g_unix_signal_add(SIGTERM, quit_signal_received, nullptr);

	event_pipe_register(PIPE_EVENT_RELOAD, reload_event_emitted);
	install_handler(SIGHUP, sighup_handler);
}

} // namespace qlx
