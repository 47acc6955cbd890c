// client_capture.h — a real client on one end of a socketpair, for tests of code that
// prints protocol lines; the test reads what the client sent from the other end.
#pragma once
#include "core/fd_util.h"
#include "protocol/client.h"
#include "protocol/client_internal.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qlx::test {

class client_capture {
public:
	explicit client_capture(int uid = -1)
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) {
			ADD_FAILURE() << "socketpair failed";
			return;
		}
		set_nonblocking(fds[0]);
		set_nonblocking(fds[1]);
		peer_fd = fds[1];

		struct sockaddr_un sa {};
		sa.sun_family = AF_UNIX;
		client_new(fds[0], reinterpret_cast<const struct sockaddr *>(&sa),
		           sizeof(sa.sun_family), uid);
		if (clients.empty()) {
			ADD_FAILURE() << "client_new made no client";
			return;
		}
		c = clients.front();

		const std::string greeting = read_available();
		EXPECT_EQ(greeting, "OK QLX 0.16.0\n");
	}

	~client_capture()
	{
		if (c != nullptr)
			client_close(c);
		if (peer_fd >= 0)
			close(peer_fd);
	}

	client_capture(const client_capture &) = delete;
	client_capture &operator=(const client_capture &) = delete;

	client *get() const { return c; }

	// Flushes the client's output and returns everything it sent since the last call.
	std::string take()
	{
		client_write_output(c);
		return read_available();
	}

private:
	std::string read_available()
	{
		std::string text;
		char buffer[4096];
		ssize_t n;
		while ((n = read(peer_fd, buffer, sizeof(buffer))) > 0)
			text.append(buffer, size_t(n));
		return text;
	}

	client *c = nullptr;
	int peer_fd = -1;
};

} // namespace qlx::test
