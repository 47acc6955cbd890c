// notify.h — one-shot wake-up between threads; a signal sent before the wait is not lost.
#pragma once
#include <condition_variable>
#include <mutex>

namespace qlx {

struct notify {
	std::mutex mutex;
	std::condition_variable cond;
	bool pending = false; // guarded by mutex
};

void notify_init(notify &n);
void notify_deinit(notify &n);
void notify_wait(notify &n);
void notify_signal(notify &n);

// Forgets signals sent before now, so that the next wait ends only on a later one.
void notify_discard(notify &n);

// Makes `change` and signals, in one step under the notify's mutex. A waiter that has
// seen the change (reading it without the mutex) and then calls notify_discard is sure
// to discard this signal: sent apart, it could land after the discard and end a wait
// that was meant to last until the next signal.
template <class Change> void notify_signal_with(notify &n, Change &&change)
{
	const std::lock_guard lock(n.mutex);
	change();
	if (!n.pending) {
		n.pending = true;
		n.cond.notify_one();
	}
}

} // namespace qlx
