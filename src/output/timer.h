// timer.h — paces an output at real-time speed by the amount of PCM it was given.
// One thread at a time (the output thread that owns it).
#pragma once
#include "pcm/audio_format.h"

#include <cstddef>
#include <cstdint>

namespace qlx {

struct timer {
	uint64_t time = 0; // wall clock (µs) up to which audio has been accounted
	bool started = false;
	uint64_t rate = 0; // bytes per second (64 bits: rate × frame size can pass 2^32)
};

timer *timer_new(const audio_format &format);
void timer_free(timer *timer);

void timer_start(timer *timer); // the account begins now
void timer_reset(timer *timer);

// Accounts `size` bytes of PCM; the timer must be started.
void timer_add(timer *timer, size_t size);

// Microseconds until the wall clock reaches the accounted time, 0 once it has; the timer
// must be started.
uint64_t timer_delay(const timer *timer);

// Sleeps until the wall clock reaches the accounted time; the timer must be started.
void timer_sync(timer *timer);

} // namespace qlx
