// client.h — one accepted connection speaking the line protocol. Main thread only.
// Other modules answer a client only through the output functions below.
#pragma once
#include <glib.h>
#include <cstdarg>
#include <cstddef>
#include <sys/socket.h>
#include <sys/uio.h>

namespace qlx {

struct client;

enum command_return {
	COMMAND_RETURN_ERROR = -1, // an "ACK" was sent
	COMMAND_RETURN_OK = 0,
	COMMAND_RETURN_IDLE = 1, // "idle" started a wait; no "OK" now
	COMMAND_RETURN_KILL = 10,
	COMMAND_RETURN_CLOSE = 20,
};

// Reads "connection_timeout", "max_connections", "max_command_list_size" and
// "max_output_buffer_size", and starts the periodic time-out pass.
void client_manager_init();
void client_manager_deinit(); // closes every client; later connections are refused
// Hands raised idle flags (never 0) to every client and answers those waiting for them.
void client_manager_idle_add(unsigned flags);

// The most input a client can have sent that is not processed yet: a command list at
// its limit and one partial line. Transports that cannot push back on a peer drop it
// beyond this.
size_t client_get_max_pending_input();

// Takes the connected, non-blocking descriptor; uid -1 for a TCP peer.
void client_new(int fd, const struct sockaddr *sa, size_t sa_length, int uid);

// A transport other than a socket, for a peer whose bytes arrive and leave by another
// layer: the client parses, limits and answers them as it would a socket's.
struct client_transport {
	// Takes what it can of the buffers; `*written_r` 0 when it can take nothing now, in
	// which case the output is deferred until client_transport_writable().
	void (*send)(void *ctx, const struct iovec *iov, size_t count, size_t *written_r);
	// The client has released the transport (closed or expired); no call follows.
	void (*closed)(void *ctx);
};

// nullptr when no more clients are allowed; the transport is not used then.
client *client_new_transport(const client_transport *transport, void *ctx,
                             const struct sockaddr *sa, size_t sa_length);
// The peer's next bytes; returns how many were taken. It takes none while the client's
// own output is deferred, as a socket is not read then: the transport keeps the rest
// and offers it again after client_transport_writable(). The client may be closed on
// return, which `closed` has said.
size_t client_transport_input(client *client, const char *data, size_t length);
// The transport has room again: deferred output goes out.
void client_transport_writable(client *client);
// The transport's peer has gone; the client is closed by the next expire pass.
void client_transport_gone(client *client);

// Frees the record: the caller's pointer is dangling afterwards.
void client_close(client *client);

// An expired client has released its socket; the next expire pass closes it.
bool client_is_expired(const client *client);
void client_set_expired(client *client);

int client_get_uid(const client *client);
unsigned client_get_permission(const client *client);
void client_set_permission(client *client, unsigned permission);

// Output is buffered; it is sent after each command or list, and a full buffer as soon
// as more output follows.
void client_write(client *client, const char *data, size_t length);
void client_puts(client *client, const char *s);
void client_printf(client *client, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void client_vprintf(client *client, const char *fmt, va_list args);
void client_write_output(client *client);

// "idle": waits for any of the flags; true when one was already pending, in which case
// the answer is in the output buffer now.
bool client_idle_wait(client *client, unsigned flags);

} // namespace qlx
