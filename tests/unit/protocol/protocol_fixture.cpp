// protocol_fixture.cpp — the in-process server fixture and the test's socket ends.
#include "unit/protocol/protocol_fixture.h"

#include "core/conf.h"
#include "core/fd_util.h"
#include "core/free_with.h"
#include "protocol/client.h"
#include "protocol/command.h"
#include "protocol/listen.h"
#include "protocol/permission.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qlx::test {

namespace {

// Only a safety net against a hung server: no test expects to come near it.
constexpr auto PUMP_BOUND = std::chrono::seconds(20);

// Keeps the waiting loops from spinning. With a descriptor it returns as soon as that is readable,
// otherwise it sleeps; either way about 1 ms at most.
void wait_a_little(int fd)
{
	if (fd < 0) {
		g_usleep(1000);
		return;
	}
	struct pollfd p = {fd, POLLIN, 0};
	poll(&p, 1, 1);
}

} // namespace

// Dispatches whatever is ready on the default main context and returns without blocking. The
// server handles its socket events on that context, so it answers only while a test gets here.
void pump()
{
	while (g_main_context_iteration(nullptr, false)) {
	}
}

// The predicate runs after every round of pumping, at least once and usually many times, so it
// must tolerate repetition. Callers use this to call fill from it.
bool pump_until(const std::function<bool()> &pred)
{
	const auto deadline = std::chrono::steady_clock::now() + PUMP_BOUND;
	for (;;) {
		pump();
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		wait_a_little(-1);
	}
}

log_capture::log_capture()
{
	old_handler_ = g_log_set_default_handler(handler, this);
	// GLib returns the replaced handler but not its data pointer. Null suits
	// g_log_default_handler, which ignores that argument.
	old_data_ = nullptr;
}

log_capture::~log_capture()
{
	g_log_set_default_handler(old_handler_, old_data_);
}

void log_capture::handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer data)
{
	auto *const self = static_cast<log_capture *>(data);
	// The mask strips flags such as G_LOG_FLAG_FATAL, so that contains can compare levels for
	// equality.
	self->entries_.push_back({GLogLevelFlags(level & G_LOG_LEVEL_MASK), message});
}

bool log_capture::contains(GLogLevelFlags level, std::string_view text) const
{
	for (const auto &e : entries_)
		if (e.level == level && e.message.find(text) != std::string::npos)
			return true;
	return false;
}

bool log_capture::mentions(std::string_view text) const
{
	for (const auto &e : entries_)
		if (e.message.find(text) != std::string::npos)
			return true;
	return false;
}

std::string log_capture::dump() const
{
	std::string s;
	for (const auto &e : entries_)
		s += std::to_string(e.level) + ": " + e.message + "\n";
	return s;
}

// Takes ownership of the descriptor. It must not block, because a blocking recv in fill would stop
// the very thread that runs the server.
peer::peer(int fd) : fd_(fd)
{
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		set_nonblocking(fd);
}

peer::~peer()
{
	if (fd_ >= 0)
		close(fd_);
}

peer::peer(peer &&other) noexcept : fd_(other.fd_), in_(std::move(other.in_)), eof_(other.eof_)
{
	// Leaves the source without a descriptor, so that only the new object closes it.
	other.fd_ = -1;
}

// Moves everything the socket holds into in_ and returns false once the connection has ended or
// failed. Bytes that came before the end stay in in_ and can still be read. A descriptor of -1
// fails in recv and counts as ended, so waits on it finish at once.
bool peer::fill()
{
	if (eof_)
		return false;

	char buffer[65536];
	for (;;) {
		const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
		if (n > 0) {
			in_.append(buffer, size_t(n));
			continue;
		}
		if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
			eof_ = true;
			return false;
		}
		return true;
	}
}

// Sends all the data, in several pieces if need be. When the socket buffer is full, the server has
// to run to empty it, hence the pump between attempts.
void peer::send(std::string_view data)
{
	const auto deadline = std::chrono::steady_clock::now() + PUMP_BOUND;
	while (!data.empty()) {
		const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
		if (n > 0) {
			data.remove_prefix(size_t(n));
			continue;
		}
		if (n < 0 && errno != EAGAIN && errno != EINTR) {
			ADD_FAILURE() << "send: " << g_strerror(errno);
			return;
		}
		if (std::chrono::steady_clock::now() > deadline) {
			ADD_FAILURE() << "send: the server does not read";
			return;
		}
		pump();
		wait_a_little(-1);
	}
}

std::string peer::response()
{
	// The end of a response: a line that is "OK" or starts with "ACK ".
	size_t end = std::string::npos;
	// Rescans the buffer from its start on every call. For "a: 1\nOK\nrest" the first line ends at
	// 4, "OK" ends at 7, and end becomes 8, so "rest" stays buffered for the next call.
	auto complete = [&] {
		fill();
		size_t start = 0;
		for (;;) {
			const size_t nl = in_.find('\n', start);
			if (nl == std::string::npos)
				return false;
			const std::string_view l(in_.data() + start, nl - start);
			if (l == "OK" || l.starts_with("ACK ")) {
				end = nl + 1;
				return true;
			}
			start = nl + 1;
		}
	};
	// If the connection ends or time runs out before a final line, the result is empty and the
	// partial text stays in in_.
	if (!pump_until([&] { return complete() || eof_; }) || end == std::string::npos)
		return {};

	std::string r = in_.substr(0, end);
	in_.erase(0, end);
	return r;
}

std::string peer::line()
{
	if (!pump_until([&] {
		    fill();
		    return in_.find('\n') != std::string::npos || eof_;
	    }))
		return {};

	const size_t nl = in_.find('\n');
	if (nl == std::string::npos)
		return {};
	std::string r = in_.substr(0, nl + 1);
	in_.erase(0, nl + 1);
	return r;
}

// Returns fewer than n bytes if the connection ends or the time limit passes first.
std::string peer::bytes(size_t n)
{
	pump_until([&] {
		fill();
		return in_.size() >= n || eof_;
	});
	std::string r = in_.substr(0, n);
	in_.erase(0, r.size());
	return r;
}

bool peer::closed()
{
	return pump_until([&] { return !fill(); });
}

// Any byte that arrives during the two rounds, or a closed connection, makes this false. Bytes
// buffered by earlier calls do not count, as only growth is compared.
bool peer::silent()
{
	pump();
	const size_t before = in_.size();
	fill();
	pump();
	fill();
	return in_.size() == before && !eof_;
}

int connect_tcp4(unsigned port)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(uint16_t(port));
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The kernel completes a connection to a listening socket before the server accepts it, so
	// this blocking call works although the server runs in the same process.
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int connect_tcp6(unsigned port)
{
	const int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in6 sin6 {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(uint16_t(port));
	sin6.sin6_addr = in6addr_loopback;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int connect_unix(const std::string &path)
{
	const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sun {};
	sun.sun_family = AF_UNIX;
	g_strlcpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path));
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

unsigned free_port()
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	// Port 0 lets the kernel choose, and the wildcard address makes it a port that is free for a
	// wildcard listener too.
	sin.sin_addr.s_addr = htonl(INADDR_ANY);
	bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	socklen_t length = sizeof(sin);
	getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &length);
	close(fd);
	return ntohs(sin.sin_port);
}

bool have_ipv6()
{
	const int fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	struct sockaddr_in6 sin6 {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = in6addr_loopback;
	// A socket can often be created even where ::1 is not configured, so only a successful bind
	// counts.
	const bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6)) == 0;
	close(fd);
	return ok;
}

void protocol_test::SetUp()
{
	// As the daemon does: a write to a closed peer fails instead of killing us.
	signal(SIGPIPE, SIG_IGN);

	GError *error = nullptr;
	char *d = g_dir_make_tmp("qlx-proto-XXXXXX", &error);
	ASSERT_NE(d, nullptr) << error->message;
	dir = d;
	g_free(d);
	port = free_port();
}

// May be called repeatedly: the started flag guards the shutdown of the parts. Clients go before
// the listeners, and the configuration is released even if the start never got that far.
void protocol_test::stop()
{
	if (started) {
		client_manager_deinit();
		listen_global_finish();
		finishPermissions();
		command_finish();
		started = false;
	}
	config_global_finish();
	pump();
}

void protocol_test::TearDown()
{
	stop();

	// The directory holds at most a config file and sockets.
	if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
		while (const char *name = g_dir_read_name(d))
			unlink((dir + "/" + name).c_str());
		g_dir_close(d);
	}
	rmdir(dir.c_str());
}

// Returns false when the file cannot be written or read or a listener fails, but fills error_r
// only for a listener. A setting that is fatal ends the process instead.
bool protocol_test::start(const std::string &config, std::string *error_r)
{
	std::string text = config;
	// The port goes at the end so that the line numbers of the given text stay valid, which
	// requires that text to end in a newline.
	if (text.find("port ") == std::string::npos)
		text += "port \"" + std::to_string(port) + "\"\n";

	const std::string file = path("qlx.conf");
	GError *error = nullptr;
	if (!g_file_set_contents(file.c_str(), text.c_str(), gssize(text.size()), &error)) {
		ADD_FAILURE() << error->message;
		g_error_free(error);
		return false;
	}
	if (!config_read_file(file.c_str(), &error)) {
		ADD_FAILURE() << error->message;
		g_error_free(error);
		return false;
	}

	// The daemon's start-up order: listeners, permissions, dispatcher, client manager.
	const bool ok = listen_global_init(&error);
	initPermissions();
	command_init();
	client_manager_init();
	// Set even when listening failed, so that stop releases the earlier listeners and the other
	// parts.
	started = true;

	if (!ok) {
		if (error_r != nullptr)
			*error_r = error->message;
		g_error_free(error);
	}
	return ok;
}

void protocol_test::start_ok(const std::string &config)
{
	std::string error;
	ASSERT_TRUE(start(config, &error)) << error;
}

peer protocol_test::connect(int fd)
{
	peer p(fd);
	EXPECT_EQ(p.bytes(GREETING.size()), GREETING);
	return p;
}

// Bypasses the listeners: one end goes straight to client_new with a uid of the test's choice, the
// other becomes the peer.
peer protocol_test::connect_pair(int uid)
{
	int fds[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	set_nonblocking(fds[0]);

	struct sockaddr_un sun {};
	sun.sun_family = AF_UNIX;
	// A length that covers only the family describes a local address without a path.
	client_new(fds[0], reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun.sun_family), uid);
	return connect(fds[1]);
}

std::string protocol_test::path(std::string_view name) const
{
	return dir + "/" + std::string(name);
}

} // namespace qlx::test
