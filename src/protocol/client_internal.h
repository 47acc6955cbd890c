// client_internal.h — the client record and the functions the client modules share
// (client, client_read, client_write, client_idle). Main thread only.
#pragma once
#include "core/fifo_buffer.h"
#include "core/free_with.h"
#include "protocol/client.h"

#include <glib.h>

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace qlx {

inline constexpr size_t CLIENT_INPUT_SIZE = 4096;
inline constexpr size_t CLIENT_SEND_BUF_SIZE = 4096;
// A deferred buffer counts its size field as well against the output limit.
inline constexpr size_t CLIENT_DEFERRED_OVERHEAD = 4;

using unique_channel = std::unique_ptr<GIOChannel, free_with<g_io_channel_unref>>;
using unique_fifo = std::unique_ptr<fifo_buffer, free_with<fifo_buffer_free>>;
using unique_timer = std::unique_ptr<GTimer, free_with<g_timer_destroy>>;

struct client {
	unique_channel channel; // nullptr for a transport client, and once expired
	const client_transport *transport = nullptr; // nullptr for a socket, and once expired
	void *transport_ctx = nullptr;
	guint source_id = 0; // the current input or output watch
	unique_fifo input;   // received bytes not yet split into lines
	unsigned permission = 0;
	int uid = -1;
	// Restarted on every read, every completed deferred write, when writing becomes
	// possible and when an idle wait is answered.
	unique_timer last_activity;

	std::vector<std::string> cmd_list; // the list being collected, in arrival order
	int cmd_list_OK = -1;     // -1 no list, 0 "command_list_begin", 1 "command_list_ok_begin"
	size_t cmd_list_size = 0; // each command's length + 1

	std::deque<std::string> deferred_send; // output the socket did not take yet
	size_t deferred_bytes = 0;             // sum of (size + CLIENT_DEFERRED_OVERHEAD)

	unsigned num = 0; // shown in log lines as "[%u]"

	size_t send_buf_used = 0;
	char send_buf[CLIENT_SEND_BUF_SIZE];

	bool idle_waiting = false;
	unsigned idle_flags = 0;         // raised since the last notification
	unsigned idle_subscriptions = 0; // what the current "idle" waits for
};

extern unsigned client_timeout; // seconds
extern unsigned client_max_connections;
extern size_t client_max_command_list_size;  // bytes
extern size_t client_max_output_buffer_size; // bytes

extern std::list<client *> clients; // newest first
extern unsigned num_clients;

// Reads what the socket has and processes every complete line.
command_return client_read(client *client);
// Room at the end of the input buffer; nullptr (logged) when a line fills all of it.
char *client_input_room(client *client, size_t *length_r);
// Processes every complete line of the input buffer.
command_return client_process_input(client *client);
command_return client_process_line(client *client, char *line);

void client_write_deferred(client *client);

// Replaces an input watch with an output watch, outside the client's own event handler.
void client_watch_output(client *client);

void client_idle_notify(client *client);

} // namespace qlx
