// Tests of notify: a signal before the wait is kept, and each wait consumes one signal.
#include "core/notify.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace qlx {
namespace {

TEST(notify, signal_before_wait_is_not_lost_and_is_consumed)
{
	notify n;
	notify_init(n);

	notify_signal(n);
	notify_wait(n); // returns at once: the signal came first

	{
		std::lock_guard lock(n.mutex);
		EXPECT_FALSE(n.pending) << "the wait must consume the signal";
	}

	// The next wait blocks until the next signal.
	bool woken = false;
	std::thread waiter([&] {
		notify_wait(n);
		woken = true;
	});
	notify_signal(n);
	waiter.join();
	EXPECT_TRUE(woken);

	notify_deinit(n);
}

TEST(notify, ping_pong_hands_over_one_signal_per_wait)
{
	// If a wait returned without a signal of its own, the main thread would see the
	// counter before the worker has moved it.
	notify to_worker, to_main;
	notify_init(to_worker);
	notify_init(to_main);

	constexpr int rounds = 2000;
	int counter = 0; // handed back and forth by the notifies
	std::thread worker([&] {
		for (int i = 0; i < rounds; ++i) {
			notify_wait(to_worker);
			++counter;
			notify_signal(to_main);
		}
	});

	for (int i = 0; i < rounds; ++i) {
		notify_signal(to_worker);
		notify_wait(to_main);
		EXPECT_EQ(counter, i + 1);
	}
	worker.join();

	notify_deinit(to_main);
	notify_deinit(to_worker);
}

// A thread that sees a change and then discards the pending signals must also discard
// the signal that came with the change, however late the sender is: sent apart (the
// change, a pause, then the signal), that signal would land after the discard.
TEST(notify, signal_with_a_change_is_discarded_by_whoever_saw_the_change)
{
	notify n;
	notify_init(n);

	std::atomic<bool> changed{false};
	std::thread observer([&] {
		while (!changed.load())
			std::this_thread::yield();
		notify_discard(n);
	});

	notify_signal_with(n, [&] {
		changed = true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	});
	observer.join();

	{
		std::lock_guard lock(n.mutex);
		EXPECT_FALSE(n.pending) << "a later wait would end on the old signal";
	}
	notify_deinit(n);
}

} // namespace
} // namespace qlx
