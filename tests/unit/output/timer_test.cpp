// timer_test.cpp — the null output's pacing arithmetic.
#include "output/timer.h"

#include <gtest/gtest.h>

namespace qlx {
namespace {

TEST(timer, accounts_bytes_as_microseconds_of_the_format)
{
	timer *t = timer_new({44100, 16, 2, false});
	EXPECT_EQ(t->rate, 176400u);
	EXPECT_FALSE(t->started);

	timer_start(t);
	EXPECT_TRUE(t->started);
	const uint64_t start = t->time;
	EXPECT_GT(start, 0u);

	timer_add(t, 176400);
	EXPECT_EQ(t->time - start, 1000000u);
	timer_add(t, 4); // one frame: 22.67 µs, truncated
	EXPECT_EQ(t->time - start, 1000022u);

	timer_reset(t);
	EXPECT_FALSE(t->started);
	EXPECT_EQ(t->time, 0u);
	timer_free(t);

	// The widest valid formats do not overflow the rate.
	timer *wide = timer_new({1073741823u, 32, 8, false});
	EXPECT_EQ(wide->rate, uint64_t(1073741823u) * 32);
	timer_free(wide);
}

} // namespace
} // namespace qlx
