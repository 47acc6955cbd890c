// harness_test.cpp — the line client against a scripted server, so that protocol tests
// built on it can trust how it splits responses.
#include "integration/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qlx::test {
namespace {

// Accepts one connection, greets, then answers each line it reads with the next
// scripted reply (sent in two pieces to exercise reassembly), and closes.
class scripted_server {
public:
	scripted_server(int listen_fd, std::vector<std::string> replies)
	    : listen_fd_(listen_fd),
	      thread_([this, replies = std::move(replies)] { serve(replies); })
	{
	}
	~scripted_server()
	{
		thread_.join();
		close(listen_fd_);
	}

private:
	void serve(const std::vector<std::string> &replies)
	{
		const int fd = accept(listen_fd_, nullptr, nullptr);
		if (fd < 0)
			return;
		send_all(fd, "OK QLX 0.16.0\n");
		std::string pending;
		for (const auto &reply : replies) {
			while (pending.find('\n') == std::string::npos) {
				char c[256];
				const ssize_t n = recv(fd, c, sizeof(c), 0);
				if (n <= 0) {
					close(fd);
					return;
				}
				pending.append(c, static_cast<size_t>(n));
			}
			pending.erase(0, pending.find('\n') + 1);
			const size_t half = reply.size() / 2;
			send_all(fd, reply.substr(0, half));
			send_all(fd, reply.substr(half));
		}
		close(fd);
	}

	static void send_all(int fd, const std::string &data)
	{
		size_t sent = 0;
		while (sent < data.size()) {
			const ssize_t n =
			        send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
			if (n <= 0)
				return;
			sent += static_cast<size_t>(n);
		}
	}

	int listen_fd_;
	std::thread thread_;
};

int listen_tcp(unsigned *port_r)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 4) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
		return -1;
	*port_r = ntohs(sin.sin_port);
	return fd;
}

TEST(harness, line_client_splits_responses_at_ok_and_ack)
{
	unsigned port = 0;
	const int fd = listen_tcp(&port);
	ASSERT_GE(fd, 0);
	scripted_server server(fd, {"OK\n", "volume: 50\nstate: stop\nOK\n",
	                            "ACK [5@0] {} unknown command \"x\"\n", "file: a\nOK\n"});

	line_client client;
	ASSERT_TRUE(client.connect_tcp(port));
	EXPECT_EQ(client.greeting(), "OK QLX 0.16.0");
	EXPECT_EQ(client.command("ping"), "OK\n");
	EXPECT_EQ(client.command("status"), "volume: 50\nstate: stop\nOK\n");
	EXPECT_EQ(client.command("x"), "ACK [5@0] {} unknown command \"x\"\n");
	EXPECT_EQ(client.command("find"), "file: a\nOK\n");
	EXPECT_TRUE(client.wait_closed());
}

TEST(harness, line_client_reports_a_closed_connection_and_local_sockets)
{
	temp_dir dir;
	const std::string path = dir / "socket";
	const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sun{};
	sun.sun_family = AF_UNIX;
	path.copy(sun.sun_path, sizeof(sun.sun_path) - 1);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
	ASSERT_EQ(listen(fd, 4), 0);
	ASSERT_TRUE(daemon_process::wait_for_local(path));
	// wait_for_local's probe took the first connection; serve the next one.
	const int probe = accept(fd, nullptr, nullptr);
	close(probe);
	scripted_server server(fd, {"partial line without end"});

	line_client client;
	ASSERT_TRUE(client.connect_local(path));
	EXPECT_EQ(client.greeting(), "OK QLX 0.16.0");
	// The connection ends before a complete response: no response, not a hang.
	EXPECT_EQ(client.command("status"), std::nullopt);
}

TEST(harness, nothing_listening_fails_in_time)
{
	const unsigned port = pick_free_port(); // nothing listens there
	ASSERT_NE(port, 0u);
	line_client client;
	EXPECT_FALSE(client.connect_tcp(port, milliseconds{200}));
	EXPECT_FALSE(daemon_process::wait_for_tcp(port, milliseconds{200}));
}

} // namespace
} // namespace qlx::test
