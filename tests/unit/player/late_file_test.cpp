// late_file_test.cpp — a local file dated after January 2038 plays: its stat fits the
// 64-bit time of every build.
#include "decoder_test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace qlx::test {

TEST_F(decoder_test, a_file_dated_after_2038_plays)
{
	start_decoder();
	const std::vector<uint8_t> pcm = as_bytes(wave_samples(0, 3000, 2));
	song *s = local_song("late.raw", std::string(pcm.begin(), pcm.end()));
	const struct timespec y2040[2] = {{2208988800, 0}, {2208988800, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, s->url, y2040, 0), 0);
	struct stat st;
	ASSERT_EQ(stat(s->url, &st), 0);
	ASSERT_EQ(st.st_mtime, 2208988800);

	dc_start(player_notify, s);
	drain();

	EXPECT_EQ(state(), DECODE_STATE_STOP);
	EXPECT_EQ(received_pcm(), pcm);
}

} // namespace qlx::test
