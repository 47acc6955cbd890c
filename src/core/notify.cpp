// notify.cpp — one-shot wake-up between threads.
#define G_LOG_DOMAIN "notify"
#include "core/notify.h"

namespace qlx {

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

void notify_signal(notify &n)
{
	std::lock_guard lock(n.mutex);
	// Still pending: the signal that set it woke a waiter (or none was waiting), and
	// no waiter has consumed it yet, so another wake-up would find nothing new.
	if (n.pending)
		return;

	n.pending = true;
	n.cond.notify_one();
}

void notify_discard(notify &n)
{
	const std::lock_guard lock(n.mutex);
	n.pending = false;
}

} // namespace qlx
