// timer.cpp — real-time pacing against the wall clock.
#define G_LOG_DOMAIN "output"
#include "output/timer.h"

#include <cassert>
#include <glib.h>

namespace qlx {

namespace {

// Paces by a running deadline: starting sets it to now, adding PCM moves it on by that data's
// playing time, and syncing sleeps off what remains.
uint64_t now_us()
{
	return uint64_t(g_get_real_time());
}

} // namespace

timer *timer_new(const audio_format &format)
{
	timer *t = new timer;
	t->rate = uint64_t(format.sample_rate) * audio_format_frame_size(format);
	return t;
}

void timer_free(timer *timer)
{
	delete timer;
}

void timer_start(timer *timer)
{
	timer->time = now_us();
	timer->started = true;
}

void timer_reset(timer *timer)
{
	timer->time = 0;
	timer->started = false;
}

void timer_add(timer *timer, size_t size)
{
	assert(timer->started);

	// At 44100 Hz, 16-bit stereo, the rate is 176400, so 17640 bytes add 100000 µs.
	timer->time += uint64_t(size) * 1000000 / timer->rate;
}

uint64_t timer_delay(const timer *timer)
{
	assert(timer->started);

	const uint64_t now = now_us();
	// Compared first because the unsigned difference would wrap when the deadline has passed.
	return timer->time > now ? timer->time - now : 0;
}

void timer_sync(timer *timer)
{
	const uint64_t delay = timer_delay(timer);
	if (delay > 0)
		g_usleep(gulong(delay));
}

} // namespace qlx
