// sig_handlers_test.cpp — SIGTERM and SIGINT quit the main loop, SIGHUP does not break
// blocking calls of other threads, SIGPIPE is ignored.
#include "core/sig_handlers.h"

#include "core/event_pipe.h"
#include "core/main.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qlx {
namespace {

// The scheduler state letter of one of our threads ('S' while it sleeps in a call).
char thread_state(pid_t tid)
{
	std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const auto paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// True while `sig` waits to be delivered to the thread (SigPnd of its status).
bool thread_signal_pending(pid_t tid, int sig)
{
	std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("SigPnd:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
	return false;
}

// Runs the loop until it is quit; a guard quits it too and reports the failure.
bool run_loop_until_quit()
{
	bool guard_fired = false;
	const guint guard = g_timeout_add_seconds(
	        10,
	        [](gpointer fired) {
		        *static_cast<bool *>(fired) = true;
		        g_main_loop_quit(main_loop);
		        return gboolean(G_SOURCE_REMOVE);
	        },
	        &guard_fired);
	g_main_loop_run(main_loop);
	if (!guard_fired)
		g_source_remove(guard);
	return !guard_fired;
}

TEST(sig_handlers, dispositions)
{
	main_loop = g_main_loop_new(nullptr, false);
	event_pipe_init();
	initSigHandlers();

	// A quit signal that comes before the loop runs is not lost.
	raise(SIGTERM);
	EXPECT_TRUE(run_loop_until_quit());

	// One that comes while it runs ends it.
	g_idle_add(
	        [](gpointer) {
		        raise(SIGINT);
		        return gboolean(G_SOURCE_REMOVE);
	        },
	        nullptr);
	EXPECT_TRUE(run_loop_until_quit());

	// SIGHUP taken by a thread blocked in read(): the call goes on instead of
	// failing with EINTR.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	std::atomic<pid_t> tid{0};
	std::atomic<ssize_t> result{-2};
	std::atomic<int> read_errno{0};
	std::thread reader([&] {
		tid = static_cast<pid_t>(syscall(SYS_gettid));
		char c;
		const ssize_t n = read(fds[0], &c, 1);
		read_errno = errno;
		result = n;
	});
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while ((tid == 0 || thread_state(tid) != 'S') &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(pthread_kill(reader.native_handle(), SIGHUP), 0);
	// Data only once the signal was delivered and the reader is back asleep in
	// read() or has returned from it.
	while ((thread_signal_pending(tid, SIGHUP) || (thread_state(tid) != 'S' && result == -2)) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_FALSE(thread_signal_pending(tid, SIGHUP));
	ASSERT_EQ(write(fds[1], "x", 1), 1);
	reader.join();
	EXPECT_EQ(result.load(), 1) << "errno " << read_errno.load();
	close(fds[0]);
	close(fds[1]);

	// The reload event it posted is handled in the loop; SIGTERM then ends it.
	g_idle_add(
	        [](gpointer) {
		        raise(SIGTERM);
		        return gboolean(G_SOURCE_REMOVE);
	        },
	        nullptr);
	EXPECT_TRUE(run_loop_until_quit());

	struct sigaction pipe_action;
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
	EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

	event_pipe_deinit();
	g_main_loop_unref(main_loop);
	main_loop = nullptr;
}

} // namespace
} // namespace qlx
