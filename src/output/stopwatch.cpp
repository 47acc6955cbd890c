// stopwatch.cpp — monotonic stopwatch with a replaceable clock.
#define G_LOG_DOMAIN "output"
#include "output/stopwatch.h"

#include <atomic>
#include <glib.h>

namespace qlx {

namespace {

// Measures elapsed time as the difference between two readings of one replaceable clock; a
// stopwatch started before the clock is swapped would subtract unrelated readings.
std::atomic<int64_t (*)()> test_clock{nullptr};

} // namespace

int64_t stopwatch_now()
{
	int64_t (*const clock)() = test_clock.load(std::memory_order_acquire);
	return clock != nullptr ? clock() : g_get_monotonic_time();
}

stopwatch stopwatch_started()
{
	return stopwatch{stopwatch_now()};
}

void stopwatch_restart(stopwatch &sw)
{
	sw.start_us = stopwatch_now();
}

double stopwatch_elapsed(const stopwatch &sw)
{
	// Microseconds become seconds: a difference of 2500000 gives 2.5.
	return double(stopwatch_now() - sw.start_us) / 1e6;
}

void stopwatch_set_clock_for_test(int64_t (*clock)())
{
	test_clock.store(clock, std::memory_order_release);
}

} // namespace qlx
