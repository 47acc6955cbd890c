// Tests of the idle mask: merging flags between deliveries, the names clients see,
// and raising flags from several threads.
#include "core/idle.h"

#include "core/event_pipe.h"

#include <atomic>
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace qlx {
namespace {

std::vector<unsigned> deliveries; // the masks the idle callback took
std::atomic<int> threads_left;
bool threads_done;

void run_pending()
{
	while (g_main_context_iteration(nullptr, false)) {
	}
}

class idle : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		deliveries.clear();
		idle_init();
		event_pipe_init();
		event_pipe_register(PIPE_EVENT_IDLE, [] { deliveries.push_back(idle_get()); });
	}

	void TearDown() override
	{
		run_pending();
		event_pipe_deinit();
		idle_deinit();
	}
};

TEST_F(idle, flags_raised_before_delivery_merge_into_one_mask)
{
	idle_add(IDLE_PLAYER);
	idle_add(IDLE_PLAYER);
	idle_add(IDLE_MIXER);
	run_pending();
	EXPECT_EQ(deliveries, std::vector<unsigned>{0x18});

	// idle_get took the whole mask.
	EXPECT_EQ(idle_get(), 0u);

	idle_add(IDLE_DATABASE | IDLE_UPDATE);
	run_pending();
	EXPECT_EQ(deliveries, (std::vector<unsigned>{0x18, 0x101}));
}

TEST_F(idle, names_are_indexed_by_bit)
{
	const struct {
		unsigned flag;
		const char *name;
	} cases[] = {
		{IDLE_DATABASE, "database"}, {IDLE_STORED_PLAYLIST, "stored_playlist"},
		{IDLE_PLAYLIST, "playlist"}, {IDLE_PLAYER, "player"},
		{IDLE_MIXER, "mixer"},       {IDLE_OUTPUT, "output"},
		{IDLE_OPTIONS, "options"},   {IDLE_STICKER, "sticker"},
		{IDLE_UPDATE, "update"},
	};

	const char *const *names = idle_get_names();
	for (const auto &c : cases)
		EXPECT_STREQ(names[__builtin_ctz(c.flag)], c.name) << c.name;
	EXPECT_EQ(names[std::size(cases)], nullptr);
}

TEST_F(idle, flags_raised_by_many_threads_all_arrive)
{
	// Each thread raises its own flag many times; the last one to finish posts a
	// playlist event so the blocking loop below is sure to wake at the end.
	event_pipe_register(PIPE_EVENT_PLAYLIST, [] { threads_done = true; });
	threads_done = false;

	const unsigned flags[] = {IDLE_PLAYLIST, IDLE_PLAYER, IDLE_MIXER, IDLE_STICKER};
	threads_left = std::size(flags);
	std::vector<std::thread> threads;
	for (unsigned flag : flags)
		threads.emplace_back([flag] {
			for (int i = 0; i < 2000; ++i)
				idle_add(flag);
			if (--threads_left == 0)
				event_pipe_emit(PIPE_EVENT_PLAYLIST);
		});

	while (!threads_done)
		g_main_context_iteration(nullptr, true);
	for (std::thread &t : threads)
		t.join();
	run_pending();

	unsigned all = 0;
	for (unsigned mask : deliveries)
		all |= mask;
	EXPECT_EQ(all, IDLE_PLAYLIST | IDLE_PLAYER | IDLE_MIXER | IDLE_STICKER);
	EXPECT_EQ(idle_get(), 0u);
}

TEST_F(idle, adding_no_flags_is_an_assertion)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	EXPECT_DEATH(idle_add(0), "flags != 0");
}

} // namespace
} // namespace qlx
