// fd_util.cpp — small descriptor helpers.
#define G_LOG_DOMAIN "fd_util"
#include "core/fd_util.h"

#include <cassert>
#include <cerrno>
#include <fcntl.h>

namespace qlx {

// Adds O_NONBLOCK to the status flags read first, so the descriptor's other flags survive; both
// fcntl calls repeat when a signal interrupts them.
int set_nonblocking(int fd)
{
	assert(fd >= 0);

	int flags;
	while ((flags = fcntl(fd, F_GETFL)) < 0 && errno == EINTR) {
	}
	if (flags < 0)
		return flags;

	int ret;
	while ((ret = fcntl(fd, F_SETFL, flags | O_NONBLOCK)) < 0 && errno == EINTR) {
	}
	return ret;
}

} // namespace qlx
