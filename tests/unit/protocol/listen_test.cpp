// listen_test.cpp — listening sockets from the configuration, over real sockets.
#include "protocol/listen.h"

#include "core/free_with.h"
#include "protocol/client.h"
#include "protocol/client_internal.h"
#include "unit/protocol/protocol_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qlx {
namespace {

using test::connect_tcp4;
using test::connect_tcp6;
using test::connect_unix;
using test::GREETING;
using test::have_ipv6;
using test::log_capture;
using test::peer;

// Starts the server inside the test process with various bind_to_address and port settings, then
// checks which addresses accept clients, what a failed start reports and which uid a peer gets. A
// test passes its configuration to start or start_ok, opens a client socket with a connect_ helper
// and hands the descriptor to a peer, which runs the main loop while it waits for bytes. The port
// and the directory for local sockets come from the fixture. A test that starts the server again
// in the same process calls stop first, which frees the port. Failure cases occupy an address with
// squatter beforehand.
class listen : public test::protocol_test {};

// Occupies a TCP address so that the server's bind there fails.
class squatter {
public:
	// The address family comes from the address itself, so one class serves IPv4 and IPv6. The
	// address stays taken for as long as the object lives.
	explicit squatter(const struct sockaddr *sa, socklen_t length)
	    : fd_(socket(sa->sa_family, SOCK_STREAM, 0))
	{
		// GoogleTest's ASSERT macros cannot be used in a constructor, so a failed bind is only
		// recorded here.
		EXPECT_EQ(bind(fd_, sa, length), 0) << g_strerror(errno);
		// The "::" is needed because the fixture class listen hides the socket function of that
		// name in this namespace.
		EXPECT_EQ(::listen(fd_, 1), 0);
	}
	~squatter() { close(fd_); }
	// A copy would close the same descriptor a second time.
	squatter(const squatter &) = delete;
	squatter &operator=(const squatter &) = delete;

private:
	int fd_;
};

// The host must be in dotted-decimal form, since inet_pton does no name lookup.
struct sockaddr_in ipv4(const char *host, unsigned port)
{
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(uint16_t(port));
	inet_pton(AF_INET, host, &sin.sin_addr);
	return sin;
}

struct sockaddr_in6 ipv6_loopback(unsigned port)
{
	struct sockaddr_in6 sin6 {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(uint16_t(port));
	sin6.sin6_addr = in6addr_loopback;
	return sin6;
}

TEST_F(listen, default_is_the_ipv4_wildcard_only)
{
	// The capture has to exist before the start, because the bind messages are logged while the
	// listeners are set up.
	log_capture log;
	start_ok("");

	// The fixture's connect consumes the greeting, so the next response holds only the answer to
	// "ping".
	peer p = connect(connect_tcp4(port));
	p.send("ping\n");
	EXPECT_EQ(p.response(), "OK\n");

	// Without IPv6 on the machine the connection would fail anyway and prove nothing about the
	// listener.
	if (have_ipv6()) {
		EXPECT_LT(connect_tcp6(port), 0) << "IPv6 clients must not reach the IPv4 listener";
	}

	EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG, "binding to any address"));
	EXPECT_TRUE(log.contains(G_LOG_LEVEL_DEBUG,
	                         "binding to socket address 0.0.0.0:" + std::to_string(port)));
}

// Every kind of listener greets with the same bytes and frames a CR-LF line.
TEST_F(listen, every_transport_greets_and_answers)
{
	struct case_ {
		const char *name;
		std::string bind_to_address;
		// A function rather than a descriptor, because the connection can only be made once this
		// case's server is listening.
		std::function<int()> connect;
		bool needs_ipv6 = false;
	};
	const std::string socket_path = path("sock");
	const case_ cases[] = {
	        {"ipv4 any", "any", [&] { return connect_tcp4(port); }},
	        {"ipv4 numeric", "127.0.0.1", [&] { return connect_tcp4(port); }},
	        {"ipv4 host name", "localhost", [&] { return connect_tcp4(port); }},
	        {"ipv6", "::1", [&] { return connect_tcp6(port); }, true},
	        {"local", socket_path, [&] { return connect_unix(socket_path); }},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.needs_ipv6 && !have_ipv6())
			continue;

		start_ok("bind_to_address \"" + c.bind_to_address + "\"\n");

		// The peer is built directly, not through the fixture's connect, so that the greeting is
		// still unread and can be compared here.
		peer p(c.connect());
		EXPECT_EQ(p.bytes(GREETING.size()), GREETING);
		EXPECT_TRUE(p.silent()) << "nothing after the greeting";
		p.send("ping\r\n");
		EXPECT_EQ(p.response(), "OK\n");

		// The TCP cases share one port, which must be released before the next start.
		stop();
	}
}

TEST_F(listen, several_addresses_all_listen)
{
	const std::string socket_path = path("sock");
	start_ok("bind_to_address \"127.0.0.1\"\nbind_to_address \"" + socket_path + "\"\n");

	peer a = connect(connect_tcp4(port));
	peer b = connect(connect_unix(socket_path));
	a.send("ping\n");
	b.send("ping\n");
	EXPECT_EQ(a.response(), "OK\n");
	EXPECT_EQ(b.response(), "OK\n");
}

TEST_F(listen, local_socket_replaces_a_file_and_is_world_writable)
{
	const std::string socket_path = path("sock");
	// A bind to a path that already exists fails with EADDRINUSE, so the start succeeds only if
	// the old file is removed first.
	ASSERT_TRUE(g_file_set_contents(socket_path.c_str(), "stale", -1, nullptr));

	// Under umask 077 a socket made by bind alone has no group or other permissions, so finding
	// 0666 below shows that the mode is set explicitly. The umask belongs to the whole process and
	// is restored right after the start.
	const mode_t old_umask = umask(077);
	start_ok("bind_to_address \"" + socket_path + "\"\n");
	umask(old_umask);

	struct stat st;
	ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0666u);

	connect(connect_unix(socket_path));
}

TEST_F(listen, local_socket_path_length_limit)
{
	// sun_path holds 107 characters and the terminator.
	const size_t limit = sizeof(sockaddr_un::sun_path) - 1;
	ASSERT_EQ(limit, 107u);
	const std::string base = path("");
	ASSERT_LT(base.size(), limit);

	// The base already ends in "/", so the padding is all file name: a base of 21 characters gets
	// 86 times "a", 107 in total.
	const std::string longest = base + std::string(limit - base.size(), 'a');
	ASSERT_EQ(longest.size(), 107u);
	start_ok("bind_to_address \"" + longest + "\"\n");
	connect(connect_unix(longest));
	stop();

	const std::string too_long = longest + "b";
	std::string error;
	EXPECT_FALSE(start("\nbind_to_address \"" + too_long + "\"\n", &error));
	EXPECT_EQ(error,
	          "Failed to listen on " + too_long + " (line 2): unix socket path is too long");
}

TEST_F(listen, bind_failures_name_the_setting)
{
	// An occupied wildcard address conflicts with every IPv4 address on the same port, so this one
	// squatter blocks all three configurations below.
	const struct sockaddr_in wildcard = ipv4("0.0.0.0", port);
	const squatter busy(reinterpret_cast<const struct sockaddr *>(&wildcard), sizeof(wildcard));
	const std::string in_use = g_strerror(EADDRINUSE);

	struct case_ {
		std::string config;
		std::string error;
	};
	// With no setting there is no line to cite, and the message names "*" and the port instead.
	// Otherwise it quotes the configured value with its line, where comment lines count too.
	const case_ cases[] = {
	        {"", "Failed to listen on *:" + std::to_string(port) + ": " + in_use},
	        {"bind_to_address \"any\"\n", "Failed to listen on any (line 1): " + in_use},
	        {"# first\nbind_to_address \"127.0.0.1\"\n",
	         "Failed to listen on 127.0.0.1 (line 2): " + in_use},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		std::string error;
		EXPECT_FALSE(start(c.config, &error));
		EXPECT_EQ(error, c.error);
		// Needed after a failed start as well, because start sets up the other parts even when
		// listening fails.
		stop();
	}
}

TEST_F(listen, a_failing_occurrence_stops_after_the_earlier_ones)
{
	const std::string socket_path = path("sock");
	// 121 characters, well over the 107 that fit.
	const std::string too_long = "/" + std::string(120, 'x');
	std::string error;
	EXPECT_FALSE(start("bind_to_address \"" + socket_path + "\"\nbind_to_address \"" +
	                           too_long + "\"\nbind_to_address \"127.0.0.1\"\n",
	                   &error));
	EXPECT_EQ(error,
	          "Failed to listen on " + too_long + " (line 2): unix socket path is too long");

	// The earlier listener stays open until listen_global_finish; the later one was
	// never made.
	connect(connect_unix(socket_path));
	EXPECT_LT(connect_tcp4(port), 0);
}

// A port is 16 bits: a larger number must not be narrowed to some other port.
TEST_F(listen, port_outside_the_16_bit_range_is_fatal)
{
	// The "threadsafe" style runs the test binary anew for each death check, so the child goes
	// through SetUp itself and has its own directory and port.
	GTEST_FLAG_SET(death_test_style, "threadsafe");

	struct case_ {
		const char *config;
		const char *message;
	};
	// Cut to 16 bits, 70000 would become 4464 and 65536 would become 0. Each text contains "port
	// ", which keeps start from appending its own port line.
	const case_ cases[] = {
	        {"port \"70000\"\n", "Not a valid port number in line 1"},
	        {"# the highest plus one\nport \"65536\"\n", "Not a valid port number in line 2"},
	        {"port \"0\"\n", "Not a positive number in line 1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.config);
		EXPECT_DEATH(start(c.config), c.message);
	}
}

TEST_F(listen, unknown_host_is_a_lookup_error)
{
	std::string error;
	// The top-level domain "invalid" is reserved and never resolves. Only the prefix is compared,
	// since the rest is the resolver's own wording.
	EXPECT_FALSE(start("bind_to_address \"no-such-host.invalid\"\n", &error));
	EXPECT_TRUE(g_str_has_prefix(error.c_str(),
	                             "Failed to listen on no-such-host.invalid (line 1): "
	                             "Failed to look up host \"no-such-host.invalid\": "))
	        << error;
}

// A resolved host: the first address must bind, later ones may fail with a warning.
TEST_F(listen, resolved_addresses_after_the_first_may_fail)
{
	start_ok(""); // the wildcard on another port; only its setting values are needed
	// The wildcard listener still holds the fixture's port, so the kernel cannot hand out that one
	// again.
	const unsigned other = test::free_port();

	// Distinct loopback addresses on one port do not conflict, so either can be occupied while the
	// other stays free.
	struct sockaddr_in first_v4 = ipv4("127.0.0.1", other);
	struct sockaddr_in second_v4 = ipv4("127.0.0.2", other);
	struct sockaddr_in6 first_v6 = ipv6_loopback(other);

	// A hand-made list in place of a getaddrinfo result. It lives on the stack and must not go to
	// freeaddrinfo.
	struct addrinfo second {};
	second.ai_family = AF_INET;
	second.ai_socktype = SOCK_STREAM;
	second.ai_addr = reinterpret_cast<struct sockaddr *>(&second_v4);
	second.ai_addrlen = sizeof(second_v4);

	struct addrinfo first {};
	first.ai_socktype = SOCK_STREAM;
	first.ai_next = &second;
	// As a host with an IPv6 and an IPv4 address, where the machine has IPv6.
	if (have_ipv6()) {
		first.ai_family = AF_INET6;
		first.ai_addr = reinterpret_cast<struct sockaddr *>(&first_v6);
		first.ai_addrlen = sizeof(first_v6);
	} else {
		first.ai_family = AF_INET;
		first.ai_addr = reinterpret_cast<struct sockaddr *>(&first_v4);
		first.ai_addrlen = sizeof(first_v4);
	}

	const std::string in_use = g_strerror(EADDRINUSE);
	{
		const squatter busy(reinterpret_cast<struct sockaddr *>(&second_v4),
		                    sizeof(second_v4));
		log_capture log;
		GError *error = nullptr;
		EXPECT_TRUE(listen_add_addresses(&first, &error));
		const unique_gerror owned(error);

		EXPECT_TRUE(log.contains(
		        G_LOG_LEVEL_WARNING,
		        "bind to 127.0.0.2:" + std::to_string(other) + " failed: " + in_use +
		                " (continuing anyway, because at least one address "
		                "is bound)"))
		        << log.dump();

		const int fd =
		        first.ai_family == AF_INET6 ? connect_tcp6(other) : connect_tcp4(other);
		connect(fd);
	}
	// Closes the listener on the first address, which the next squatter has to bind.
	stop();

	start_ok("");
	{
		// The roles are swapped: the first address is busy and the second is free, yet the call
		// must fail.
		const squatter busy(first.ai_addr, first.ai_addrlen);
		GError *error = nullptr;
		EXPECT_FALSE(listen_add_addresses(&first, &error));
		// Takes ownership before the ASSERT below, which may leave the test early.
		const unique_gerror owned(error);
		ASSERT_NE(error, nullptr);
		EXPECT_EQ(std::string(error->message), in_use);
		EXPECT_EQ(error->code, EADDRINUSE);
	}
}

TEST_F(listen, peer_uid_of_tcp_and_local_peers)
{
	const std::string socket_path = path("sock");
	start_ok("bind_to_address \"127.0.0.1\"\nbind_to_address \"" + socket_path + "\"\n");

	peer tcp = connect(connect_tcp4(port));
	ASSERT_FALSE(clients.empty());
	EXPECT_EQ(client_get_uid(clients.front()), -1);

	peer local = connect(connect_unix(socket_path));
	// The newest client is at the front of the list. This test opened the connection itself, so
	// the peer's uid is its own.
	EXPECT_EQ(client_get_uid(clients.front()), int(getuid()));
}

TEST_F(listen, sockaddr_to_string_forms)
{
	const struct sockaddr_in sin = ipv4("192.0.2.7", 6600);
	unique_gchar s(sockaddr_to_string(reinterpret_cast<const struct sockaddr *>(&sin),
	                                  sizeof(sin), nullptr));
	EXPECT_STREQ(s.get(), "192.0.2.7:6600");

	const struct sockaddr_in6 sin6 = ipv6_loopback(6601);
	s.reset(sockaddr_to_string(reinterpret_cast<const struct sockaddr *>(&sin6), sizeof(sin6),
	                           nullptr));
	EXPECT_STREQ(s.get(), "::1:6601") << "IPv6 is not bracketed";

	struct sockaddr_in bad = sin;
	// An unknown family makes the conversion fail, which must return null and set the error.
	bad.sin_family = 12345;
	GError *error = nullptr;
	EXPECT_EQ(sockaddr_to_string(reinterpret_cast<const struct sockaddr *>(&bad), sizeof(bad),
	                             &error),
	          nullptr);
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(error->domain, g_quark_from_static_string("netdb"));
}

} // namespace
} // namespace qlx
