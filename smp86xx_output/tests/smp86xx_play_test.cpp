// smp86xx_play_test.cpp — playing into the chip's FIFO: what the chip consumes is exactly
// what was played, across wrap-arounds, a full FIFO, cancel and close.
#include "smp86xx_test_env.h"

namespace qlx {
namespace {

using smp86xx_play = smp86xx_test;

unsigned count_lines(const std::vector<std::string> &lines, const std::string &line)
{
	return unsigned(std::count(lines.begin(), lines.end(), line));
}

void expect_offsets(uint32_t read, uint32_t write)
{
	uint32_t r = 0, w = 0;
	ASSERT_TRUE(smp86xx_emu_fifo_offsets(0, &r, &w));
	EXPECT_EQ(r, read);
	EXPECT_EQ(w, write);
}

TEST_F(smp86xx_play, chip_consumes_exactly_what_was_played)
{
	ASSERT_EQ(open(44100, 16, 2), "");
	// Three times around the 131072-byte FIFO, in chunks of uneven sizes.
	const std::string pcm = pattern(400000, 1);
	for (size_t at = 0; at < pcm.size();) {
		const size_t n = std::min<size_t>(pcm.size() - at, at % 3 == 0 ? 4096 : 10000);
		play(pcm.substr(at, n));
		at += n;
	}
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close();

	EXPECT_TRUE(same_bytes(read_file(capture_path), pcm));
	EXPECT_EQ(smp86xx_emu_consumed(0), pcm.size());
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_play, chip_consumes_at_the_sample_rate_too)
{
	chip_env({{"QLX_EMU_FAST", "0"}});
	ASSERT_EQ(open(8000, 8, 1), "");
	const std::string pcm = pattern(3000, 2);
	play(pcm);
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close();
	EXPECT_TRUE(same_bytes(read_file(capture_path), pcm));
	EXPECT_EQ(report(), "");
}

// The end of the last song is in the FIFO when the queue ends and the output closes.
TEST_F(smp86xx_play, close_plays_out_what_the_fifo_holds)
{
	chip_env({{"QLX_EMU_FAST", "0"}});
	ASSERT_EQ(open(8000, 8, 1), "");
	const std::string pcm = pattern(2000, 3); // a quarter of a second
	play(pcm);
	close();
	EXPECT_TRUE(same_bytes(read_file(capture_path), pcm));
	EXPECT_EQ(report(), "");
}

// drain() holds on while the chip still plays from the FIFO, and gives up on a chip
// that stops consuming.
TEST_F(smp86xx_play, drain_reports_until_the_fifo_is_played)
{
	// Exported beside the record, where the daemon looks it up.
	const auto drain = reinterpret_cast<audio_output_drain_fn>(smp86xx_symbol("smp86xx_drain"));
	ASSERT_NE(drain, nullptr);
	chip_env({{"QLX_EMU_FAST", "0"}});
	set("fifo_us", "100000");
	ASSERT_EQ(open(8000, 8, 1), "");
	EXPECT_FALSE(drain(data)); // nothing played yet

	const std::string pcm = pattern(400, 4); // 50 ms
	play(pcm);
	unsigned steps = 0;
	while (drain(data))
		++steps;
	EXPECT_GT(steps, 0u);
	uint32_t read = 0, write = 0;
	ASSERT_TRUE(smp86xx_emu_fifo_offsets(0, &read, &write));
	EXPECT_EQ(read, write);
	EXPECT_EQ(smp86xx_emu_consumed(0), pcm.size());

	smp86xx_emu_hold(true);
	play(pattern(400, 5));
	const gint64 start = g_get_monotonic_time();
	while (drain(data)) {
	}
	const gint64 waited = g_get_monotonic_time() - start;
	EXPECT_GE(waited, 2 * 100000);
	EXPECT_LT(waited, 2 * 100000 + 1000000);
	smp86xx_emu_hold(false);
	close();
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_play, first_play_starts_decoder_and_clock_and_close_stops_them)
{
	ASSERT_EQ(open(44100, 16, 2), "");
	const size_t opened = trace().size();
	play(pattern(4096, 3));
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	play(pattern(4096, 4));
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close();

	std::vector<std::string> after;
	const auto lines = trace_lines();
	after.assign(lines.begin() + opened, lines.end());
	const std::vector<std::string> expected = {
	        set_line(0x1c, 4158, words({1})),
	        set_line(0x12a, 4306, ""),
	        // the second play: playing and the chip has consumed, so nothing more
	        set_line(0x12a, 4307, ""),
	        set_line(0x1c, 4158, words({3}), rua::pending),
	        "RUAWaitForMultipleEvents events=0x1c:1 timeout=2000000 status=6",
	        set_line(0x1c, 4156, ""),
	        "RUAUnMap address=0x10008000 size=0x21000",
	        "RUAUnLock address=0x10008000 size=0x21000 status=6",
	        "RUAFree address=0x10008000",
	        set_line(0x12a, 4298, ""),
	        "RUADestroyInstance status=6",
	};
	EXPECT_EQ(after, expected);
	for (const char *line : {"Playing audio decoder - Success", "Playing STC - Success",
	                         "Stopped STC - Success", "Stopped audio decoder - Success"})
		EXPECT_TRUE(logged(line)) << line;
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_play, fifo_fills_to_one_byte_short_of_full_and_wraps)
{
	ASSERT_EQ(open(8000, 8, 1), ""); // a 4096-byte FIFO
	smp86xx_emu_hold(true);
	const std::string first = pattern(4095, 5);
	play(first); // exactly the free space: read offset 0 keeps the last byte free
	expect_offsets(0, 4095);

	smp86xx_emu_hold(false);
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	smp86xx_emu_hold(true);
	expect_offsets(4095, 4095);

	const std::string second = pattern(4095, 6);
	play(second); // one byte up to the end, then up to one short of the read offset
	expect_offsets(4095, 4094);

	smp86xx_emu_hold(false);
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close();
	EXPECT_TRUE(same_bytes(read_file(capture_path), first + second));
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_play, chunk_larger_than_the_fifo_completes)
{
	// 4096 bytes of FIFO hold 4095: the chip must be started before the copy can end.
	ASSERT_EQ(open(8000, 8, 1), "");
	const std::string pcm = pattern(10000, 7);
	play(pcm);
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close();
	EXPECT_TRUE(same_bytes(read_file(capture_path), pcm));
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_play, cancel_discards_the_fifo_and_the_next_play_restarts)
{
	ASSERT_EQ(open(44100, 16, 2), "");
	smp86xx_emu_hold(true);
	play(pattern(1000, 8));
	const std::string play_command = set_line(0x1c, 4158, words({1}));
	EXPECT_EQ(count_lines(trace_lines(), play_command), 1u);

	plugin->cancel(data);
	expect_offsets(0, 0);

	const std::string kept = pattern(500, 9);
	play(kept);
	expect_offsets(0, 500);
	// Nothing consumed since the cancel: the play commands go out again.
	EXPECT_EQ(count_lines(trace_lines(), play_command), 2u);
	EXPECT_EQ(count_lines(trace_lines(), set_line(0x12a, 4306, "")), 2u);

	smp86xx_emu_hold(false);
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close();
	EXPECT_TRUE(same_bytes(read_file(capture_path), kept));
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_play, cancel_on_a_closed_output_does_nothing)
{
	init();
	plugin->cancel(data);
	ASSERT_EQ(open(44100, 16, 2), "");
	close();
	plugin->cancel(data);
	EXPECT_EQ(report(), "");
}

TEST_F(smp86xx_play, reopened_output_plays_again)
{
	ASSERT_EQ(open(44100, 16, 2), "");
	const std::string a = pattern(20000, 10);
	play(a);
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close(); // as the framework does for a pause

	ASSERT_EQ(open(48000, 16, 2), "");
	const std::string b = pattern(30000, 11);
	play(b);
	ASSERT_TRUE(smp86xx_emu_wait_drained(0, 60000));
	close();
	EXPECT_TRUE(same_bytes(read_file(capture_path), a + b));
	EXPECT_EQ(report(), "");
}

} // namespace
} // namespace qlx
