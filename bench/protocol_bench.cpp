// protocol_bench.cpp — round trips of "ping" and of command lists of 100 "ping"s over TCP
// loopback, against the daemon's listener, client and dispatcher; baseline: a bare
// loopback server in the same main loop that answers every line with "OK\n" using the
// same socket calls, without parsing. Client and server share the benchmark thread, so
// the CPU time covers both ends alike.
#define G_LOG_DOMAIN "bench"
#include "bench_util.h"
#include "core/conf.h"
#include "core/fd_util.h"
#include "protocol/client.h"
#include "protocol/command.h"
#include "protocol/listen.h"
#include "protocol/permission.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Serves both as the number of "ping"s in a list and as the item count of the list benchmarks, so
// their rates are per command.
constexpr unsigned list_length = 100;

int connect_to(unsigned port)
{
	// The socket becomes non-blocking only once connected. await() depends on that: a read that
	// blocked would stop the one thread that also has to run the server.
	const int fd = qlx::bench::connect_loopback(port);
	if (fd >= 0)
		qlx::set_nonblocking(fd);
	return fd;
}

// Runs the main loop until `n` bytes came back on `fd`.
bool await(int fd, size_t n)
{
	char buffer[4096];
	while (n > 0) {
		// The server has no thread of its own, so its pending events are dispatched here before
		// each read; without this no reply would ever be written. With `n` of 0 the loop is not
		// entered at all.
		while (g_main_context_iteration(nullptr, false)) {
		}
		const ssize_t r = read(fd, buffer, sizeof(buffer));
		if (r > 0) {
			// Bytes beyond `n` are dropped, and the minimum keeps the unsigned count from wrapping
			// below zero.
			n -= std::min(n, size_t(r));
			continue;
		}
		// A read of 0 means that the server closed the connection. EAGAIN only means that the
		// reply is not there yet.
		if (r == 0 || errno != EAGAIN)
			return false;
		// The poll watches the client's end alone, so it is limited to 1 ms; after that the main
		// loop gets another turn for the server's descriptors.
		struct pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, 1);
	}
	return true;
}

// One write has to take the whole request, and a short write counts as failure. The largest
// request is the list: 22 + 100 * 5 + 17 = 539 bytes.
bool send_all(int fd, const std::string &text)
{
	return write(fd, text.data(), text.size()) == ssize_t(text.size());
}

// The daemon's protocol layer on a loopback port, configured from a temporary file.
class qlx_server {
public:
	qlx_server()
	{
		// A write to a closed connection then fails with an error instead of ending the whole
		// benchmark process.
		signal(SIGPIPE, SIG_IGN);
		g_log_set_default_handler(qlx::bench::log_nothing, nullptr);
		port = qlx::bench::free_port();

		char *path = nullptr;
		const int fd = g_file_open_tmp("qlx-bench-XXXXXX", &path, nullptr);
		const std::string config =
		        "bind_to_address \"127.0.0.1\"\nport \"" + std::to_string(port) + "\"\n";
		// From here `ok` carries the first failure along: each && skips the step that would need
		// the failed one. The caller has to check it before connecting.
		ok = fd >= 0 && write(fd, config.data(), config.size()) == ssize_t(config.size());
		if (fd >= 0)
			close(fd);
		ok = ok && qlx::config_read_file(path, nullptr);
		unlink(path);
		g_free(path);

		ok = ok && qlx::listen_global_init(nullptr);
		qlx::initPermissions();
		qlx::command_init();
		qlx::client_manager_init();
	}

	// The library may call a benchmark function several times while it settles the iteration
	// count, and each call builds a new server. The global state set up above therefore has to be
	// gone again afterwards.
	~qlx_server()
	{
		qlx::client_manager_deinit();
		qlx::listen_global_finish();
		qlx::finishPermissions();
		qlx::command_finish();
		qlx::config_global_finish();
	}

	unsigned port = 0;
	bool ok = false;
};

// The baseline: accepts one connection and answers each "\n" it reads with "OK\n",
// through the same channel calls the client code uses.
class bare_server {
public:
	bare_server()
	{
		listen_fd = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sin {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listen_fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
		// The address was bound with port 0, which lets the kernel pick a free one; getsockname()
		// fetches the choice for the client to connect to.
		socklen_t length = sizeof(sin);
		getsockname(listen_fd, reinterpret_cast<struct sockaddr *>(&sin), &length);
		port = ntohs(sin.sin_port);
		::listen(listen_fd, 5);

		GIOChannel *channel = g_io_channel_unix_new(listen_fd);
		listen_source = g_io_add_watch(channel, G_IO_IN, accept_event, this);
		// The watch holds its own reference to the channel, so the local one can go.
		g_io_channel_unref(channel);
	}

	~bare_server()
	{
		// Zero means that in_event() has already ended the watch by returning false, and its id
		// must not be removed a second time.
		if (client_source != 0)
			g_source_remove(client_source);
		if (client_channel != nullptr)
			g_io_channel_unref(client_channel);
		g_source_remove(listen_source);
		// Unlike the client's channel, the listening one was not told to close its descriptor, so
		// that is done here.
		close(listen_fd);
	}

	unsigned port = 0;

private:
	static gboolean accept_event(GIOChannel *, GIOCondition, gpointer data)
	{
		auto *self = static_cast<bare_server *>(data);
		const int fd = accept(self->listen_fd, nullptr, nullptr);
		if (fd < 0)
			return true;
		qlx::set_nonblocking(fd);

		self->client_channel = g_io_channel_unix_new(fd);
		g_io_channel_set_close_on_unref(self->client_channel, true);
		// GLib allows buffering to be switched off only on a channel without an encoding, hence
		// this order. Unbuffered, each reply goes straight to the socket.
		g_io_channel_set_encoding(self->client_channel, nullptr, nullptr);
		g_io_channel_set_buffered(self->client_channel, false);
		self->client_source =
		        g_io_add_watch(self->client_channel,
		                       GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), in_event, self);
		return true;
	}

	static gboolean in_event(GIOChannel *channel, GIOCondition condition, gpointer data)
	{
		auto *self = static_cast<bare_server *>(data);
		// Also true for G_IO_IN combined with a hang-up. Returning false removes the source, and
		// the zeroed id tells the destructor so.
		if (condition != G_IO_IN) {
			self->client_source = 0;
			return false;
		}

		char buffer[4096];
		gsize n = 0;
		if (g_io_channel_read_chars(channel, buffer, sizeof(buffer), &n, nullptr) !=
		    G_IO_STATUS_NORMAL) {
			self->client_source = 0;
			return false;
		}

		std::string reply;
		// Each search resumes one past the last newline, so "ping\nping\n" yields two replies. A
		// line split over two reads is still answered once, when its newline arrives.
		for (const char *p = buffer;
		     (p = static_cast<const char *>(memchr(p, '\n', size_t(buffer + n - p)))) !=
		     nullptr;
		     ++p)
			reply += "OK\n";

		gsize written;
		if (!reply.empty())
			g_io_channel_write_chars(channel, reply.data(), gssize(reply.size()),
			                         &written, nullptr);
		return true;
	}

	int listen_fd = -1;
	guint listen_source = 0;
	GIOChannel *client_channel = nullptr;
	guint client_source = 0;
};

// One request and the number of reply bytes that complete it.
struct request {
	std::string text;
	size_t reply;
};

request ping_request()
{
	return {"ping\n", 3};
}

request qlx_list_request()
{
	std::string text = "command_list_ok_begin\n";
	for (unsigned i = 0; i < list_length; ++i)
		text += "ping\n";
	text += "command_list_end\n";
	// For 100 commands this is 100 * 8 + 3 = 803 bytes.
	return {text, list_length * 8 + 3}; // "list_OK\n" per command, then "OK\n"
}

request bare_list_request()
{
	request r = qlx_list_request();
	// The bare server does not know command lists, so the begin and end lines are answered too:
	// 102 * 3 = 306 bytes.
	r.reply = (list_length + 2) * 3; // "OK\n" per line
	return r;
}

void round_trips(benchmark::State &state, unsigned port, size_t greeting, const request &req,
                 unsigned commands)
{
	const int fd = connect_to(port);
	// The greeting is consumed first, or its bytes would count towards the first reply. For the
	// bare server the length is 0 and nothing runs here: the kernel completes the connection from
	// the backlog, and the accept happens during the first round trip.
	if (fd < 0 || !await(fd, greeting)) {
		state.SkipWithError("no connection");
		return;
	}

	for (auto _ : state) {
		if (!send_all(fd, req.text) || !await(fd, req.reply)) {
			state.SkipWithError("round trip failed");
			break;
		}
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * commands);
	close(fd);
}

void protocol_ping(benchmark::State &state)
{
	qlx_server server;
	if (!server.ok) {
		state.SkipWithError("server did not start");
		return;
	}
	// Only the length of the greeting matters, 14 bytes here; its text is not compared. It has to
	// match what the server sends, or every later count is shifted.
	round_trips(state, server.port, strlen("OK QLX 0.16.0\n"), ping_request(), 1);
}

void protocol_ping_baseline(benchmark::State &state)
{
	bare_server server;
	round_trips(state, server.port, 0, ping_request(), 1);
}

void protocol_list(benchmark::State &state)
{
	qlx_server server;
	if (!server.ok) {
		state.SkipWithError("server did not start");
		return;
	}
	round_trips(state, server.port, strlen("OK QLX 0.16.0\n"), qlx_list_request(), list_length);
}

void protocol_list_baseline(benchmark::State &state)
{
	bare_server server;
	round_trips(state, server.port, 0, bare_list_request(), list_length);
}

} // namespace

BENCHMARK(protocol_ping)->Name("protocol_ping");
BENCHMARK(protocol_ping_baseline)->Name("protocol_ping/baseline");
BENCHMARK(protocol_list)->Name("protocol_list_100");
BENCHMARK(protocol_list_baseline)->Name("protocol_list_100/baseline");
