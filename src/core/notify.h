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

} // namespace qlx
