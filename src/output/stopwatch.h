// stopwatch.h — a monotonic stopwatch: the outputs' fail timer and the volume cache.
// The clock can be replaced by tests, so that a 10 s retry delay needs no 10 s wait.
#pragma once
#include <cstdint>

namespace qlx {

struct stopwatch {
	int64_t start_us = 0; // on the monotonic clock
};

// Microseconds on the monotonic clock (or the test clock).
int64_t stopwatch_now();

stopwatch stopwatch_started();
void stopwatch_restart(stopwatch &sw);
double stopwatch_elapsed(const stopwatch &sw); // seconds since started

// Tests only: every stopwatch reads this clock instead; nullptr restores the real one.
void stopwatch_set_clock_for_test(int64_t (*clock)());

} // namespace qlx
