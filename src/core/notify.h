// notify.h — one-shot wake-up between threads; a signal sent before the wait is not lost.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qlx {

struct notify {
	std::mutex mutex;
	std::condition_variable cond;
	bool pending = false; // guarded by mutex

	// Signals that have set `pending` and not yet woken the condition, which they do
	// once the mutex is released: the woken thread would otherwise run only to block
	// on the mutex the signaller still holds (on one CPU, two more context switches
	// per wake-up). Its waiter may return meanwhile, so the record lives until they
	// are done.
	std::atomic<unsigned> waking{0};

	notify() = default;
	notify(const notify &) = delete;
	notify &operator=(const notify &) = delete;
	~notify();
};

void notify_init(notify &n);
void notify_deinit(notify &n);
void notify_wait(notify &n);
void notify_signal(notify &n);

// Forgets signals sent before now, so that the next wait ends only on a later one.
void notify_discard(notify &n);

// Called under the mutex: sets `pending` and returns true when the condition must be
// woken (with notify_wake, after unlocking).
bool notify_set_pending(notify &n);
void notify_wake(notify &n);

// Makes `change` and signals, in one step under the notify's mutex. A waiter that has
// seen the change (reading it without the mutex) and then calls notify_discard is sure
// to discard this signal: sent apart, it could land after the discard and end a wait
// that was meant to last until the next signal.
template <class Change> void notify_signal_with(notify &n, Change &&change)
{
	bool wake;
	{
		const std::lock_guard lock(n.mutex);
		change();
		wake = notify_set_pending(n);
	}
	if (wake)
		notify_wake(n);
}

} // namespace qlx
