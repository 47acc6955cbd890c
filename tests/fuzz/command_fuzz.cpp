// command_fuzz.cpp — protocol bytes from a client through reading, line splitting,
// command lists, the tokenizer and the dispatcher, plus the argument parsers on the
// same text.
#include "core/fd_util.h"
#include "protocol/client.h"
#include "protocol/client_internal.h"
#include "protocol/command.h"
#include "protocol/permission.h"

#include <glib.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace qlx;

// Reads and discards what the server sent, so that its socket never fills.
void drain(int fd)
{
	char buffer[65536];
	while (read(fd, buffer, sizeof(buffer)) > 0) {
	}
}

struct connection {
	int peer = -1;
	client *c = nullptr;

	connection()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
			abort();
		set_nonblocking(fds[0]);
		set_nonblocking(fds[1]);
		peer = fds[1];

		struct sockaddr_un sa {};
		sa.sun_family = AF_UNIX;
		client_new(fds[0], reinterpret_cast<const struct sockaddr *>(&sa),
		           sizeof(sa.sun_family), 1000);
		c = clients.front();
		// The handlers behind the permission bits need the whole daemon (database,
		// queue, player); without them the dispatcher, lists and framing are fuzzed,
		// and every other command ends at the permission check.
		client_set_permission(c, PERMISSION_NONE);
		drain(peer);
	}

	~connection()
	{
		if (c != nullptr)
			client_close(c);
		close(peer);
	}

	connection(const connection &) = delete;
	connection &operator=(const connection &) = delete;

	// False once the server would close the connection.
	bool feed(const uint8_t *data, size_t size)
	{
		while (size > 0) {
			const ssize_t n = write(peer, data, size);
			if (n > 0) {
				data += n;
				size -= size_t(n);
			}

			// What the socket holds, as the input watch would deliver it.
			do {
				const command_return ret = client_read(c);
				drain(peer);
				if (ret == COMMAND_RETURN_CLOSE || ret == COMMAND_RETURN_KILL ||
				    client_is_expired(c))
					return false;
			} while (server_has_input());
		}
		return true;
	}

	bool server_has_input() const
	{
		char probe;
		return recv(g_io_channel_unix_get_fd(c->channel.get()), &probe, 1,
		            MSG_PEEK | MSG_DONTWAIT) > 0;
	}
};

// The parsers on the whole input as one argument, as a handler would call them.
void parse_arguments(client *c, const std::string &text)
{
	static constexpr command parsing = {"fuzz", PERMISSION_NONE, -1, -1, nullptr};

	int i;
	unsigned u, start, end;
	command_check_request(c, parsing, 1);
	parse_int_arg(c, &i, text.c_str(), "need an integer");
	command_check_request(c, parsing, 1);
	parse_uint_arg(c, &u, text.c_str(), "need a positive integer");
	command_check_request(c, parsing, 1);
	parse_unsigned_arg(c, &u, text.c_str());
	command_check_request(c, parsing, 1);
	parse_range_arg(c, &start, &end, text.c_str(), "need a range");
	client_write_output(c);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	signal(SIGPIPE, SIG_IGN);
	initPermissions();
	command_init();
	client_manager_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	{
		connection conn;
		// Some inputs start with a password or "idle": the client's state carries
		// from one line to the next exactly as on a real connection.
		if (conn.feed(data, size)) {
			parse_arguments(conn.c,
			                std::string(reinterpret_cast<const char *>(data), size));
			drain(conn.peer);
		} else {
			// The server closed it.
			client_close(conn.c);
			conn.c = nullptr;
		}
	}

	// Expire passes scheduled by the closes above.
	while (g_main_context_iteration(nullptr, false)) {
	}
	return 0;
}
