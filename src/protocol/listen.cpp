// listen.cpp — creates the listening sockets from the configuration and accepts clients.
#define G_LOG_DOMAIN "listen"
#include "protocol/listen.h"

#include "core/conf.h"
#include "core/fd_util.h"
#include "core/free_with.h"
#include "protocol/client.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qlx {

namespace {

// How many connections the kernel may hold pending on a socket until accept takes them.
constexpr int DEFAULT_BACKLOG = 5;
// The largest value that fits the 16-bit port field of a socket address.
constexpr unsigned MAX_PORT = 65535;

// One record per open listening socket. listen_global_finish needs both members: source_id to
// remove the watch and fd to close the socket.
struct listen_socket {
	listen_socket *next;
	int fd;
	guint source_id;
};

listen_socket *listen_sockets; // newest first
int listen_port;

GQuark listen_quark()
{
	return g_quark_from_static_string("listen");
}

GQuark netdb_quark()
{
	return g_quark_from_static_string("netdb");
}

// GLib calls this from the main loop when a listening socket has a connection pending. It accepts
// one per call; if more are waiting, the watch fires again. Every path returns true, because false
// would remove the watch and end accepting on that socket.
gboolean listen_in_event(GIOChannel *, GIOCondition, gpointer data)
{
	const int listen_fd = GPOINTER_TO_INT(data);

	// Room for any address family's record.
	struct sockaddr_storage sa;
	static_assert(sizeof(sa) == 128);
	socklen_t sa_length = sizeof(sa);

	// sa_length goes in as the buffer size and comes back as the length of the peer's address,
	// which client_new receives.
	const int fd = accept(listen_fd, reinterpret_cast<struct sockaddr *>(&sa), &sa_length);
	// A failed accept costs only this attempt, as the watch stays in place. EINTR merely means
	// that a signal arrived, so it is not worth a warning.
	if (fd < 0) {
		if (errno != EINTR)
			g_warning("Problems accept()'ing");
		return true;
	}

	// Clients are served on the main thread, where a blocking read or write on one would hold up
	// all the others.
	set_nonblocking(fd);

	// A long answer goes out in several writes: with Nagle's algorithm its tail would
	// wait for the peer's delayed acknowledgement of the writes before it.
	if (sa.ss_family == AF_INET || sa.ss_family == AF_INET6) {
		const int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	}

	// A TCP peer has no credentials: the system reports uid -1 for it.
	struct ucred cred;
	socklen_t cred_length = sizeof(cred);
	int uid = 0;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) == 0)
		uid = static_cast<int>(cred.uid);

	// The descriptor is handed over here; this function does not close it.
	client_new(fd, reinterpret_cast<struct sockaddr *>(&sa), sa_length, uid);
	return true;
}

bool listen_add_address(int pf, const struct sockaddr *address, size_t address_length,
                        GError **error_r)
{
	// The text serves the debug message only, so a failed conversion is ignored and passes no
	// error on.
	unique_gchar text(sockaddr_to_string(address, address_length, nullptr));
	if (text != nullptr)
		g_debug("binding to socket address %s", text.get());

	const int fd = socket_bind_listen(pf, SOCK_STREAM, 0, address, address_length,
	                                  DEFAULT_BACKLOG, error_r);
	if (fd < 0)
		return false;

	// The record is made only once the socket is listening, so a failure above leaves the list
	// unchanged.
	auto *ls = new listen_socket;
	ls->next = listen_sockets;
	ls->fd = fd;

	GIOChannel *channel = g_io_channel_unix_new(fd);
	ls->source_id = g_io_add_watch(channel, G_IO_IN, listen_in_event, GINT_TO_POINTER(fd));
	g_io_channel_unref(channel); // the watch holds its own reference

	listen_sockets = ls;
	return true;
}

bool listen_add_port_ipv4(GError **error_r)
{
	g_debug("binding to any address");

	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	// Socket addresses hold the port in network byte order, high byte first: 6600 is 0x19C8 and is
	// stored as 0x19, 0xC8.
	sin.sin_port = htons(static_cast<uint16_t>(listen_port));
	sin.sin_addr.s_addr = htonl(INADDR_ANY);

	return listen_add_address(PF_INET, reinterpret_cast<const struct sockaddr *>(&sin),
	                          sizeof(sin), error_r);
}

bool listen_add_port(GError **error_r)
{
	if (listen_add_port_ipv4(error_r))
		return true;

	g_prefix_error(error_r, "Failed to listen on *:%d: ", listen_port);
	return false;
}

bool listen_add_path(const char *path, GError **error_r)
{
	struct sockaddr_un sun {};
	const size_t length = strlen(path);
	// The comparison is >= because the terminating zero must fit as well: with Linux's 108-byte
	// sun_path the longest accepted path has 107 characters.
	if (length >= sizeof(sun.sun_path)) {
		g_set_error(error_r, listen_quark(), 0, "unix socket path is too long");
		return false;
	}

	// bind fails if the path already exists, for example as a socket file left by an earlier run.
	// The result is ignored because normally there is nothing to remove.
	unlink(path);

	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, path, length + 1);

	if (!listen_add_address(PF_UNIX, reinterpret_cast<const struct sockaddr *>(&sun),
	                        sizeof(sun), error_r))
		return false;

	// Explicitly, so that the umask does not narrow it.
	chmod(path, 0666);
	return true;
}

bool listen_add_host(const char *host, GError **error_r)
{
	g_debug("binding to address for %s", host);

	// PF_UNSPEC admits both IPv4 and IPv6 results; fixing type and protocol avoids getting each
	// address once per socket type.
	struct addrinfo hints {};
	hints.ai_flags = AI_PASSIVE;
	hints.ai_family = PF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;

	char service[20];
	g_snprintf(service, sizeof(service), "%d", listen_port);

	struct addrinfo *ai;
	// getaddrinfo returns its own error codes, hence gai_strerror instead of g_strerror. On
	// failure there is no list to free.
	const int ret = getaddrinfo(host, service, &hints, &ai);
	if (ret != 0) {
		g_set_error(error_r, listen_quark(), ret, "Failed to look up host \"%s\": %s", host,
		            gai_strerror(ret));
		return false;
	}

	const bool ok = listen_add_addresses(ai, error_r);
	// Freed on success and failure alike, since listen_add_addresses only reads the list.
	freeaddrinfo(ai);
	return ok;
}

bool listen_add_config_param(const config_param &param, GError **error_r)
{
	const char *const value = param.value.c_str();

	// The order of the tests decides the kind of listener: exactly "any" is the IPv4 wildcard, a
	// leading slash means a local socket, and everything else, "localhost" for instance, is
	// resolved as a host.
	if (strcmp(value, "any") == 0)
		return listen_add_port_ipv4(error_r);
	if (value[0] == '/')
		return listen_add_path(value, error_r);
	return listen_add_host(value, error_r);
}

} // namespace

int socket_bind_listen(int domain, int type, int protocol, const struct sockaddr *address,
                       size_t address_length, int backlog, GError **error_r)
{
	const int fd = socket(domain, type, protocol);
	if (fd < 0) {
		// errno is copied at once, as the calls that build the message may change it. The later
		// failure branches do the same before close.
		const int e = errno;
		g_set_error(error_r, listen_quark(), e, "Failed to create socket: %s",
		            g_strerror(e));
		return -1;
	}

	// Lets a restarted daemon bind its port while connections of the previous run are still in
	// TIME_WAIT.
	const int reuse = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
		const int e = errno;
		g_set_error(error_r, listen_quark(), e, "setsockopt() failed: %s", g_strerror(e));
		close(fd);
		return -1;
	}

	if (bind(fd, address, static_cast<socklen_t>(address_length)) < 0) {
		const int e = errno;
		g_set_error_literal(error_r, listen_quark(), e, g_strerror(e));
		close(fd);
		return -1;
	}

	if (listen(fd, backlog) < 0) {
		const int e = errno;
		g_set_error(error_r, listen_quark(), e, "listen() failed: %s", g_strerror(e));
		close(fd);
		return -1;
	}

	// Only local sockets support it; elsewhere the failure is harmless.
	const int passcred = 1;
	setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passcred, sizeof(passcred));

	return fd;
}

char *sockaddr_to_string(const struct sockaddr *sa, size_t length, GError **error_r)
{
	char host[NI_MAXHOST];
	char serv[NI_MAXSERV];

	// The numeric flags keep getnameinfo from asking a name server, which could block the main
	// thread.
	const int ret = getnameinfo(sa, static_cast<socklen_t>(length), host, sizeof(host), serv,
	                            sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
	if (ret != 0) {
		g_set_error_literal(error_r, netdb_quark(), ret, gai_strerror(ret));
		return nullptr;
	}

	if (sa->sa_family == AF_UNIX)
		return g_strdup(host);

	return g_strconcat(host, ":", serv, nullptr);
}

bool listen_add_addresses(const struct addrinfo *list, GError **error_r)
{
	bool bound = false;
	for (const struct addrinfo *i = list; i != nullptr; i = i->ai_next) {
		// Each address gets its own error, because a GError must be unset before it is filled and
		// a later failure must not reach the caller.
		GError *error = nullptr;
		if (listen_add_address(i->ai_family, i->ai_addr, i->ai_addrlen, &error)) {
			bound = true;
			continue;
		}

		// With results "ok, fail, ok" the middle address only warns and the function returns true;
		// with "fail, ok" it stops here and the second address is not tried.
		if (!bound) {
			// Hands ownership of the error to the caller; the warning path below frees it instead.
			g_propagate_error(error_r, error);
			return false;
		}

		unique_gchar text(sockaddr_to_string(i->ai_addr, i->ai_addrlen, nullptr));
		g_warning("bind to %s failed: %s "
		          "(continuing anyway, because at least one address is bound)",
		          text != nullptr ? text.get() : "[unknown]", error->message);
		g_error_free(error);
	}

	return true;
}

bool listen_global_init(GError **error_r)
{
	const unsigned port = config_get_positive(CONF_PORT, DEFAULT_PORT);
	// htons would take a larger one modulo 65536.
	if (port > MAX_PORT)
		g_error("Not a valid port number in line %i", config_get_param(CONF_PORT)->line);
	// Must be set before any of the listen_add functions run, since they read the port from here.
	listen_port = static_cast<int>(port);

	const config_param *param = config_get_param(CONF_BIND_TO_ADDRESS);
	if (param == nullptr)
		return listen_add_port(error_r);

	do {
		// Each prefix goes in front of the inner message, so the user sees the configured value
		// and its line first, then the cause.
		if (!listen_add_config_param(*param, error_r)) {
			g_prefix_error(error_r,
			               "Failed to listen on %s (line %i): ", param->value.c_str(),
			               param->line);
			return false;
		}
	} while ((param = config_get_next_param(CONF_BIND_TO_ADDRESS, param)) != nullptr);

	return true;
}

void listen_global_finish()
{
	g_debug("listen_global_finish called");

	while (listen_sockets != nullptr) {
		listen_socket *const ls = listen_sockets;
		listen_sockets = ls->next;

		// The watch goes before the descriptor is closed; otherwise the main loop could poll a
		// closed number, or one already reused for something else.
		g_source_remove(ls->source_id);
		close(ls->fd);
		delete ls;
	}
}

} // namespace qlx
