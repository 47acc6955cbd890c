// listen.h — the listening sockets: TCP on the configured port for every configured
// address (IPv4 wildcard by default) and local sockets; each accepted connection
// becomes a client. Main thread only.
#pragma once
#include <glib.h>

#include <cstddef>
#include <netdb.h>
#include <sys/socket.h>

namespace qlx {

inline constexpr unsigned DEFAULT_PORT = 6600;

// Reads "port" and "bind_to_address". Sockets created before a failure stay open
// until listen_global_finish.
bool listen_global_init(GError **error_r);
void listen_global_finish();

// Binds every address of a resolved host in order: when the first fails, that is the
// error; a later failure only warns.
bool listen_add_addresses(const struct addrinfo *list, GError **error_r);

// A bound, listening socket with SO_REUSEADDR (and SO_PASSCRED where possible), or -1
// with an error in the domain "listen".
int socket_bind_listen(int domain, int type, int protocol, const struct sockaddr *address,
                       size_t address_length, int backlog, GError **error_r);

// "host:service" in numeric form (the path alone for a local socket), g_malloc'd; nullptr
// with an error in the domain "netdb".
char *sockaddr_to_string(const struct sockaddr *sa, size_t length, GError **error_r);

} // namespace qlx
