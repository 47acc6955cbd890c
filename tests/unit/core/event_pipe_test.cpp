// Tests of the event pipe: coalescing, delivery order, posts from other threads and
// from signal context, and its assertions.
#include "core/event_pipe.h"

#include <atomic>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace qlx {
namespace {

std::vector<int> calls; // event numbers, in the order their callbacks ran
GMainLoop *running_loop;

void run_pending()
{
	while (g_main_context_iteration(nullptr, false)) {
	}
}

template <int E>
void record()
{
	calls.push_back(E);
}

template <int E>
void record_and_quit()
{
	calls.push_back(E);
	g_main_loop_quit(running_loop);
}

class event_pipe : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		calls.clear();
		event_pipe_init();
	}

	void TearDown() override
	{
		run_pending();
		event_pipe_deinit();
	}
};

TEST_F(event_pipe, repeated_posts_collapse_into_one_callback)
{
	event_pipe_register(PIPE_EVENT_PLAYLIST, record<PIPE_EVENT_PLAYLIST>);

	for (int i = 0; i < 1000; ++i)
		event_pipe_emit(PIPE_EVENT_PLAYLIST);
	run_pending();
	EXPECT_EQ(calls, std::vector<int>{PIPE_EVENT_PLAYLIST});

	// A post after the delivery is a new event.
	event_pipe_emit(PIPE_EVENT_PLAYLIST);
	run_pending();
	EXPECT_EQ(calls, (std::vector<int>{PIPE_EVENT_PLAYLIST, PIPE_EVENT_PLAYLIST}));
}

TEST_F(event_pipe, callbacks_run_in_event_order)
{
	event_pipe_register(PIPE_EVENT_DELETE, record<PIPE_EVENT_DELETE>);
	event_pipe_register(PIPE_EVENT_TAG, record<PIPE_EVENT_TAG>);

	event_pipe_emit(PIPE_EVENT_TAG);
	event_pipe_emit(PIPE_EVENT_DELETE);
	run_pending();
	EXPECT_EQ(calls, (std::vector<int>{PIPE_EVENT_DELETE, PIPE_EVENT_TAG}));
}

TEST_F(event_pipe, callback_may_post_events)
{
	// The tag callback posts the playlist event: the lock must not be held while
	// callbacks run, and an event posted after the snapshot comes in a later round.
	event_pipe_register(PIPE_EVENT_PLAYLIST, record<PIPE_EVENT_PLAYLIST>);
	event_pipe_register(PIPE_EVENT_TAG, [] {
		calls.push_back(PIPE_EVENT_TAG);
		event_pipe_emit(PIPE_EVENT_PLAYLIST);
	});

	event_pipe_emit(PIPE_EVENT_TAG);
	run_pending();
	EXPECT_EQ(calls, (std::vector<int>{PIPE_EVENT_TAG, PIPE_EVENT_PLAYLIST}));
}

TEST_F(event_pipe, post_from_another_thread_wakes_the_loop)
{
	running_loop = g_main_loop_new(nullptr, false);
	event_pipe_register(PIPE_EVENT_UPDATE, record_and_quit<PIPE_EVENT_UPDATE>);
	// Only keeps a broken pipe from hanging the run; the loop normally quits long before.
	const guint watchdog = g_timeout_add_seconds(
		60,
		[](gpointer) -> gboolean {
			g_main_loop_quit(running_loop);
			return false;
		},
		nullptr);

	// The loop is (or soon will be) blocked in poll when the other thread posts.
	std::thread poster([] { event_pipe_emit(PIPE_EVENT_UPDATE); });
	g_main_loop_run(running_loop);
	poster.join();

	g_source_remove(watchdog);
	g_main_loop_unref(running_loop);
	EXPECT_EQ(calls, std::vector<int>{PIPE_EVENT_UPDATE});
}

TEST_F(event_pipe, concurrent_posts_are_never_lost)
{
	// Posters count before they post; each callback notes the count it sees. A post
	// that returned must be followed by a callback, so the last callback of a round
	// sees every post of that round.
	static std::atomic<int> posts;
	static std::vector<int> seen;
	event_pipe_register(PIPE_EVENT_TAG, [] { seen.push_back(posts.load()); });

	constexpr int threads_per_round = 4, posts_per_thread = 50;
	for (int round = 0; round < 200; ++round) {
		posts = 0;
		seen.clear();
		std::vector<std::thread> threads;
		for (int t = 0; t < threads_per_round; ++t)
			threads.emplace_back([] {
				for (int i = 0; i < posts_per_thread; ++i) {
					++posts;
					event_pipe_emit(PIPE_EVENT_TAG);
				}
			});
		while (seen.empty())
			g_main_context_iteration(nullptr, true);
		for (std::thread &t : threads)
			t.join();
		run_pending();
		ASSERT_EQ(seen.back(), threads_per_round * posts_per_thread) << "round " << round;
	}
}

TEST_F(event_pipe, fast_post_fills_the_pipe_without_blocking_or_losing_events)
{
	event_pipe_register(PIPE_EVENT_TAG, record<PIPE_EVENT_TAG>);
	event_pipe_register(PIPE_EVENT_RELOAD, record<PIPE_EVENT_RELOAD>);

	// Far more bytes than a pipe holds: the non-blocking write end must not stall,
	// and an ordinary post into the full pipe is still delivered.
	for (int i = 0; i < 200000; ++i)
		event_pipe_emit_fast(PIPE_EVENT_RELOAD);
	errno = 0;
	event_pipe_emit_fast(PIPE_EVENT_RELOAD);
	EXPECT_EQ(errno, 0) << "a signal handler must leave errno alone";
	event_pipe_emit(PIPE_EVENT_TAG);

	run_pending();
	EXPECT_EQ(calls, (std::vector<int>{PIPE_EVENT_TAG, PIPE_EVENT_RELOAD}));
}

TEST_F(event_pipe, deinit_forgets_pending_events_and_callbacks)
{
	event_pipe_register(PIPE_EVENT_IDLE, record<PIPE_EVENT_IDLE>);
	event_pipe_emit(PIPE_EVENT_IDLE);
	event_pipe_deinit();

	event_pipe_init();
	event_pipe_register(PIPE_EVENT_IDLE, record<PIPE_EVENT_IDLE>);
	run_pending();
	EXPECT_TRUE(calls.empty());
}

using event_pipe_death = event_pipe;

TEST_F(event_pipe_death, second_callback_for_an_event_is_an_assertion)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	event_pipe_register(PIPE_EVENT_TAG, record<PIPE_EVENT_TAG>);
	EXPECT_DEATH(event_pipe_register(PIPE_EVENT_TAG, record<PIPE_EVENT_TAG>),
		     "event_pipe_callbacks\\[event\\] == nullptr");
}

TEST_F(event_pipe_death, pending_event_without_callback_is_an_assertion)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	EXPECT_DEATH(
		{
			event_pipe_emit(PIPE_EVENT_UPDATE);
			run_pending();
		},
		"event_pipe_callbacks\\[i\\] != nullptr");
}

TEST_F(event_pipe_death, event_out_of_range_is_an_assertion)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	EXPECT_DEATH(event_pipe_emit(PIPE_EVENT_MAX), "< PIPE_EVENT_MAX");
	EXPECT_DEATH(event_pipe_emit_fast(PIPE_EVENT_MAX), "< PIPE_EVENT_MAX");
	EXPECT_DEATH(event_pipe_register(PIPE_EVENT_MAX, record<0>), "< PIPE_EVENT_MAX");
}

TEST_F(event_pipe_death, write_failure_is_fatal)
{
	event_pipe_register(PIPE_EVENT_TAG, record<PIPE_EVENT_TAG>);
	EXPECT_DEATH(
		{
			event_pipe_deinit(); // closes the write end under the poster
			event_pipe_emit(PIPE_EVENT_TAG);
		},
		"error writing to pipe: ");
}

} // namespace
} // namespace qlx
