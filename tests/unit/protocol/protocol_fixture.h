// protocol_fixture.h — runs the protocol layer in-process on the test thread: the glib
// default main context is pumped between the steps of a test, while the test speaks to
// the server through the other end of real sockets.
#pragma once
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::test {

// Dispatches everything the default main context has ready, without blocking.
void pump();

// Pumps until pred() holds; false after a generous bound (so that a broken server fails
// the test instead of hanging it).
bool pump_until(const std::function<bool()> &pred);

// Collects every glib log message while it exists.
class log_capture {
public:
	log_capture();
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	// True when a message at `level` contains `text`.
	bool contains(GLogLevelFlags level, std::string_view text) const;
	// True when any message, at any level, contains `text`.
	bool mentions(std::string_view text) const;
	std::string dump() const;

private:
	struct entry {
		GLogLevelFlags level;
		std::string message;
	};
	static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
	                    gpointer data);

	std::vector<entry> entries_;
	GLogFunc old_handler_;
	gpointer old_data_;
};

// The test's end of one connection, non-blocking.
class peer {
public:
	explicit peer(int fd);
	~peer();
	peer(peer &&other) noexcept;
	peer(const peer &) = delete;
	peer &operator=(const peer &) = delete;

	int fd() const { return fd_; }

	// Sends everything, pumping the server whenever the socket is full.
	void send(std::string_view data);

	// The next complete response: lines up to and including an "OK" line or an
	// "ACK" line; empty when none arrived in time.
	std::string response();
	// Everything up to and including the next "\n".
	std::string line();
	// Exactly n bytes, or fewer when none arrive in time or the peer closes.
	std::string bytes(size_t n);
	// True once the server closed the connection; `received()` then holds whatever
	// came before.
	bool closed();
	// Pumps the server until nothing is left to do; true when nothing arrived.
	bool silent();

	const std::string &received() const { return in_; }

private:
	// Reads what is there; false on end of file or a reset.
	bool fill();

	int fd_;
	std::string in_;
	bool eof_ = false;
};

int connect_tcp4(unsigned port);
int connect_tcp6(unsigned port);
int connect_unix(const std::string &path);

// A TCP port nobody listens on now.
unsigned free_port();
// True when the host can bind the IPv6 loopback address.
bool have_ipv6();

// Brings the protocol layer up as the daemon does, from a configuration text, and takes
// it down again in the daemon's shutdown order.
class protocol_test : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// Reads `config` (plus a "port" line unless it has one) and starts permissions,
	// dispatcher, client manager and listeners; false with the listener's error.
	bool start(const std::string &config, std::string *error_r = nullptr);
	void start_ok(const std::string &config);
	// Takes everything down; start may be called again.
	void stop();

	// A connection accepted by the server, greeting already read and checked.
	peer connect(int fd);
	// A connection made with socketpair and handed to client_new, as an accepted local
	// peer with the given uid.
	peer connect_pair(int uid = 1000);

	// A path inside this test's temporary directory.
	std::string path(std::string_view name) const;

	unsigned port = 0;
	std::string dir;
	bool started = false;
};

inline constexpr std::string_view GREETING = "OK QLX 0.16.0\n";

} // namespace qlx::test
