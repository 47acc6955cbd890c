// adaptive_mutex.h — a mutex for critical sections of a few instructions that two threads
// take in bursts (a chunk pipe, the chunk pool).
//
// A plain mutex sleeps as soon as it finds itself held, and its holder then makes a system
// call to wake it on unlock: two calls, and on a virtual machine two costly wake-ups, for a
// wait that would have lasted a few dozen instructions. This one (glibc's adaptive type)
// first spins a bounded number of times, so the wait mostly ends without the kernel.
#pragma once
#include <pthread.h>

namespace qlx {

class adaptive_mutex {
	pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

public:
	adaptive_mutex() = default;
	adaptive_mutex(const adaptive_mutex &) = delete;
	adaptive_mutex &operator=(const adaptive_mutex &) = delete;
	~adaptive_mutex() { pthread_mutex_destroy(&mutex); }

	// An error of these would be a programming error (a lock already held by the
	// caller, or none to unlock); the adaptive type does not check for them.
	void lock() { pthread_mutex_lock(&mutex); }
	bool try_lock() { return pthread_mutex_trylock(&mutex) == 0; }
	void unlock() { pthread_mutex_unlock(&mutex); }
};

} // namespace qlx
