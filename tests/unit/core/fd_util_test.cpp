// Tests of set_nonblocking.
#include "core/fd_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace qlx {
namespace {

TEST(fd_util, set_nonblocking_adds_the_flag_and_keeps_the_others)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(fcntl(fds[1], F_SETFL, O_APPEND), 0);

	EXPECT_GE(set_nonblocking(fds[1]), 0);
	const int flags = fcntl(fds[1], F_GETFL);
	EXPECT_TRUE(flags & O_NONBLOCK);
	EXPECT_TRUE(flags & O_APPEND);

	// A write into an empty-of-room pipe now fails instead of blocking.
	char byte = 0;
	ssize_t w;
	while ((w = write(fds[1], &byte, 1)) == 1) {
	}
	EXPECT_EQ(w, -1);
	EXPECT_EQ(errno, EAGAIN);

	close(fds[0]);
	close(fds[1]);
}

TEST(fd_util, set_nonblocking_reports_a_bad_descriptor)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	close(fds[0]);
	close(fds[1]);

	EXPECT_LT(set_nonblocking(fds[0]), 0);
	EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace qlx
