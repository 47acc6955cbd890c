// notify.cpp — one-shot wake-up between threads.
#define G_LOG_DOMAIN "notify"
#include "core/notify.h"

#include <thread>

namespace qlx {

notify::~notify()
{
	// A signaller between its unlock and its wake-up: a few instructions.
	while (waking.load(std::memory_order_acquire) != 0)
		std::this_thread::yield();
}

// The mutex and condition live inside the record; creating and freeing them is
// the record's construction and destruction.
void notify_init(notify &n)
{
	std::lock_guard lock(n.mutex);
	n.pending = false;
}

void notify_deinit(notify &)
{
}

void notify_wait(notify &n)
{
	std::unique_lock lock(n.mutex);
	n.cond.wait(lock, [&] { return n.pending; });
	n.pending = false;
}

bool notify_set_pending(notify &n)
{
	// Still pending: the signal that set it woke a waiter (or none was waiting), and
	// no waiter has consumed it yet, so another wake-up would find nothing new.
	if (n.pending)
		return false;

	n.pending = true;
	// Ordered before the waiter's return by the mutex: whoever destroys the record
	// after its wait sees this count.
	n.waking.fetch_add(1, std::memory_order_relaxed);
	return true;
}

void notify_wake(notify &n)
{
	// A waiter that found `pending` cleared by notify_discard meanwhile wakes for
	// nothing and waits on.
	n.cond.notify_one();
	n.waking.fetch_sub(1, std::memory_order_release);
}

void notify_signal(notify &n)
{
	bool wake;
	{
		const std::lock_guard lock(n.mutex);
		wake = notify_set_pending(n);
	}
	if (wake)
		notify_wake(n);
}

void notify_discard(notify &n)
{
	const std::lock_guard lock(n.mutex);
	n.pending = false;
}

} // namespace qlx
