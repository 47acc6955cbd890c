// client.h — one accepted connection speaking the line protocol. Main thread only.
// Other modules answer a client only through the output functions below.
#pragma once
#include <glib.h>
#include <cstdarg>
#include <cstddef>
#include <sys/socket.h>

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
