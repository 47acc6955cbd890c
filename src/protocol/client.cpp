// client.cpp — client life: accepting, the socket watches, expiry, time-outs, closing.
#define G_LOG_DOMAIN "client"
#include "protocol/client.h"

#include "core/conf.h"
#include "core/main.h"
#include "protocol/client_internal.h"
#include "protocol/listen.h"
#include "protocol/permission.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <unistd.h>

namespace qlx {

namespace {

// client_new sends this with its length taken from the array size, minus the terminating NUL, so
// it has to stay an array: on a pointer, sizeof would give the pointer's size.
constexpr char GREETING[] = "OK QLX 0.16.0\n";

constexpr unsigned CLIENT_TIMEOUT_DEFAULT = 60;
constexpr unsigned CLIENT_MAX_CONNECTIONS_DEFAULT = 10;
constexpr unsigned CLIENT_MAX_COMMAND_LIST_DEFAULT = 2048;  // KiB
constexpr unsigned CLIENT_MAX_OUTPUT_BUFFER_DEFAULT = 8192; // KiB

// How often the time-out pass runs even when no client closes.
constexpr unsigned CLIENT_EXPIRE_INTERVAL = 1; // seconds

// Taken by client_open and not given back on close, so a number in the log stands for one
// connection until the counter wraps.
unsigned next_client_num;
// Zero means that no pass is pending; client_schedule_expire relies on it to queue one pass for
// several clients.
guint expire_source_id;       // the pending one-shot expire pass
guint expire_timer_source_id; // the periodic pass

gboolean client_in_event(GIOChannel *, GIOCondition condition, gpointer data);
gboolean client_out_event(GIOChannel *, GIOCondition condition, gpointer data);

// Overwrites source_id without removing what it named, so the previous watch must be gone already
// or end when the running callback returns false.
void client_watch_input(client *client)
{
	client->source_id =
	        g_io_add_watch(client->channel.get(), GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP),
	                       client_in_event, client);
}

void client_add_output_watch(client *client)
{
	client->source_id =
	        g_io_add_watch(client->channel.get(), GIOCondition(G_IO_OUT | G_IO_ERR | G_IO_HUP),
	                       client_out_event, client);
}

// After input was processed; false when the client was closed.
bool client_handle_input_return(client *client, command_return ret)
{
	switch (ret) {
	case COMMAND_RETURN_KILL:
		// Closed before the loop is told to quit. As in the other closing cases the client is
		// deleted here, so after false the caller must not touch it.
		client_close(client);
		g_main_loop_quit(main_loop);
		return false;

	case COMMAND_RETURN_CLOSE:
		client_close(client);
		return false;

	default:
		break;
	}

	// Processing the input can itself expire the client; it is closed at once instead of waiting
	// for the next expire pass.
	if (client_is_expired(client)) {
		client_close(client);
		return false;
	}
	return true;
}

gboolean client_in_event(GIOChannel *, GIOCondition condition, gpointer data)
{
	client *const client = static_cast<struct client *>(data);
	assert(!client_is_expired(client));

	// Compared for equality, not tested as a bit: G_IO_IN together with G_IO_HUP expires the
	// client too. The object itself lives on until an expire pass deletes it.
	if (condition != G_IO_IN) {
		client_set_expired(client);
		return false;
	}

	g_timer_start(client->last_activity.get());

	if (!client_handle_input_return(client, client_read(client)))
		return false;

	if (client->deferred_send.empty())
		return true;

	// No input is read while output is pending.
	client_add_output_watch(client);
	// Ends the input watch that is running; source_id already names the output watch.
	return false;
}

gboolean client_out_event(GIOChannel *, GIOCondition condition, gpointer data)
{
	client *const client = static_cast<struct client *>(data);
	assert(!client_is_expired(client));

	if (condition != G_IO_OUT) {
		client_set_expired(client);
		return false;
	}

	client_write_deferred(client);
	// The write may have expired the client, so this comes before anything else uses it.
	if (client_is_expired(client)) {
		client_close(client);
		return false;
	}

	// Progress in sending counts as activity, so a client slowly taking a long answer is not timed
	// out.
	g_timer_start(client->last_activity.get());

	if (!client->deferred_send.empty())
		return true;

	// The backlog is gone, so reading resumes; returning false then ends this output watch.
	client_watch_input(client);
	return false;
}

void client_close_all()
{
	while (!clients.empty())
		client_close(clients.front());
}

// Closes expired clients and those quiet for longer than client_timeout; a client
// waiting in "idle" has nothing to say and is left alone.
void client_manager_expire()
{
	// client_close removes the visited client from the list.
	const std::vector<client *> snapshot(clients.begin(), clients.end());
	for (client *const client : snapshot) {
		// Tested before idle_waiting, so that a client that expired while waiting in "idle" is
		// still deleted.
		if (client_is_expired(client)) {
			g_debug("[%u] expired", client->num);
			client_close(client);
			continue;
		}

		if (client->idle_waiting)
			continue;

		// The fraction is cut off and the comparison is strict: with a timeout of 60, 60.9 seconds
		// count as 60 and the client stays, while 61.0 closes it.
		const auto elapsed = static_cast<unsigned long>(
		        g_timer_elapsed(client->last_activity.get(), nullptr));
		if (elapsed > client_timeout) {
			g_debug("[%u] timeout", client->num);
			client_close(client);
		}
	}
}

gboolean client_manager_expire_event(gpointer)
{
	// Cleared before the pass, because closing a timed-out client goes through client_set_expired,
	// which may schedule another pass.
	expire_source_id = 0;
	client_manager_expire();
	return false;
}

gboolean client_manager_expire_timer(gpointer)
{
	client_manager_expire();
	return true;
}

void client_schedule_expire()
{
	if (expire_source_id == 0)
		expire_source_id = g_idle_add(client_manager_expire_event, nullptr);
}

} // namespace

unsigned client_timeout = CLIENT_TIMEOUT_DEFAULT;
unsigned client_max_connections = CLIENT_MAX_CONNECTIONS_DEFAULT;
size_t client_max_command_list_size = size_t(CLIENT_MAX_COMMAND_LIST_DEFAULT) * 1024;
size_t client_max_output_buffer_size = size_t(CLIENT_MAX_OUTPUT_BUFFER_DEFAULT) * 1024;

// Holds the clients from client_register until client_close, which deletes them; num_clients
// changes along with it.
std::list<client *> clients;
unsigned num_clients;

void client_watch_output(client *client)
{
	assert(!client_is_expired(client));
	if (client->transport != nullptr)
		return; // the transport says when it has room

	// The old watch is removed first, since adding the new one overwrites source_id, the only
	// handle to it.
	g_source_remove(client->source_id);
	client_add_output_watch(client);
}

void client_manager_init()
{
	client_timeout = config_get_positive(CONF_CONN_TIMEOUT, CLIENT_TIMEOUT_DEFAULT);
	client_max_connections = config_get_positive(CONF_MAX_CONN, CLIENT_MAX_CONNECTIONS_DEFAULT);
	// Widened before the multiplication: 4194304 KiB times 1024 is 2^32, which would wrap to 0 in
	// 32 bits.
	client_max_command_list_size =
	        size_t(config_get_positive(CONF_MAX_COMMAND_LIST_SIZE,
	                                   CLIENT_MAX_COMMAND_LIST_DEFAULT)) *
	        1024;
	client_max_output_buffer_size =
	        size_t(config_get_positive(CONF_MAX_OUTPUT_BUFFER_SIZE,
	                                   CLIENT_MAX_OUTPUT_BUFFER_DEFAULT)) *
	        1024;

	// Expire passes also run when a client closes, but a daemon whose clients all
	// stay silent would otherwise never time any of them out.
	expire_timer_source_id =
	        g_timeout_add_seconds(CLIENT_EXPIRE_INTERVAL, client_manager_expire_timer, nullptr);
}

void client_manager_deinit()
{
	// Comes before the sources are removed, because closing a live client schedules an expire
	// pass, which the code below then cancels.
	client_close_all();
	// With a limit of 0, client_may_open refuses every later connection.
	client_max_connections = 0;

	if (expire_source_id != 0) {
		g_source_remove(expire_source_id);
		expire_source_id = 0;
	}
	if (expire_timer_source_id != 0) {
		g_source_remove(expire_timer_source_id);
		expire_timer_source_id = 0;
	}
}

size_t client_get_max_pending_input()
{
	return client_max_command_list_size + CLIENT_INPUT_SIZE;
}

namespace {

bool client_may_open()
{
	if (num_clients < client_max_connections)
		return true;
	g_warning("Max Connections Reached!");
	return false;
}

// The new client has neither channel nor transport and so counts as expired; the caller must set
// one of them before using it further.
client *client_open(int uid)
{
	auto *const client = new struct client;
	client->input.reset(fifo_buffer_new(CLIENT_INPUT_SIZE));
	client->permission = getDefaultPermissions();
	client->uid = uid;
	client->last_activity.reset(g_timer_new());
	client->num = next_client_num++;
	return client;
}

void client_register(client *client, const struct sockaddr *sa, size_t sa_length)
{
	clients.push_front(client);
	++num_clients;

	unique_gchar address(sockaddr_to_string(sa, sa_length, nullptr));
	g_log(G_LOG_DOMAIN, G_LOG_LEVEL_INFO, "[%u] opened from %s", client->num,
	      address != nullptr ? address.get() : "[unknown]");
}

} // namespace

// Takes over fd: it is closed here on refusal, and otherwise along with the channel.
void client_new(int fd, const struct sockaddr *sa, size_t sa_length, int uid)
{
	assert(fd >= 0);

	if (!client_may_open()) {
		close(fd);
		return;
	}

	client *const client = client_open(uid);

	GIOChannel *const channel = g_io_channel_unix_new(fd);
	g_io_channel_set_close_on_unref(channel, true);
	// Must precede the next call: GLib lets buffering be turned off only while the encoding is
	// NULL.
	g_io_channel_set_encoding(channel, nullptr, nullptr); // raw bytes
	g_io_channel_set_buffered(channel, false);
	client->channel.reset(channel);
	client_watch_input(client);

	gsize written;
	g_io_channel_write_chars(channel, GREETING, sizeof(GREETING) - 1, &written, nullptr);

	client_register(client, sa, sa_length);
}

client *client_new_transport(const client_transport *transport, void *ctx,
                             const struct sockaddr *sa, size_t sa_length)
{
	if (!client_may_open())
		return nullptr;

	// A transport peer is a network peer: no credentials.
	client *const client = client_open(-1);
	client->transport = transport;
	client->transport_ctx = ctx;
	client_register(client, sa, sa_length);

	client_puts(client, GREETING);
	client_write_output(client);
	return client;
}

// Returns how many bytes were consumed, which is less than length once output is pending or the
// client closes. With 10 bytes and room for 6, the first round takes 6 and processes them, the
// second offers the other 4.
size_t client_transport_input(client *client, const char *data, size_t length)
{
	size_t taken = 0;
	while (taken < length && !client_is_expired(client) && client->deferred_send.empty()) {
		size_t room_size;
		char *const room = client_input_room(client, &room_size);
		// Stands if the input buffer has no room to give, which closes the client.
		command_return ret = COMMAND_RETURN_CLOSE;
		if (room != nullptr) {
			const size_t n = std::min(room_size, length - taken);
			memcpy(room, data + taken, n);
			fifo_buffer_append(client->input.get(), n);
			taken += n;
			g_timer_start(client->last_activity.get());
			ret = client_process_input(client);
		}
		// On false the client is deleted, so the loop is left before its condition could read it
		// again.
		if (!client_handle_input_return(client, ret))
			break;
	}
	return taken;
}

void client_transport_writable(client *client)
{
	if (client_is_expired(client) || client->deferred_send.empty())
		return;

	client_write_deferred(client);
	if (!client_is_expired(client))
		g_timer_start(client->last_activity.get());
}

void client_transport_gone(client *client)
{
	client->transport = nullptr;
	client_set_expired(client);
}

void client_close(client *client)
{
	assert(num_clients > 0);
	assert(!clients.empty());

	clients.remove(client);
	--num_clients;

	// Releases the watch and socket, or notifies the transport, while the object still exists;
	// does nothing if the client had expired before.
	client_set_expired(client);

	g_log(G_LOG_DOMAIN, G_LOG_LEVEL_INFO, "[%u] closed", client->num);
	delete client;
}

// There is no separate flag: losing both channel and transport is what makes a client expired.
bool client_is_expired(const client *client)
{
	return client->channel == nullptr && client->transport == nullptr;
}

// Cuts the connection but leaves the object in place, so callers further up the stack can still
// check it; deletion is left to client_close.
void client_set_expired(client *client)
{
	if (client_is_expired(client))
		return;

	client_schedule_expire();

	// The watch holds its own reference to the channel, so the socket could not close while it
	// remained.
	if (client->source_id != 0) {
		g_source_remove(client->source_id);
		client->source_id = 0;
	}

	client->channel.reset(); // closes the socket

	if (client->transport != nullptr) {
		const client_transport *const transport = client->transport;
		// Cleared before the callback, so that a call back into this function for the same client
		// returns at once.
		client->transport = nullptr;
		transport->closed(client->transport_ctx);
	}
}

// Gives -1 for a client that came through a transport.
int client_get_uid(const client *client)
{
	return client->uid;
}

unsigned client_get_permission(const client *client)
{
	return client->permission;
}

void client_set_permission(client *client, unsigned permission)
{
	client->permission = permission;
}

} // namespace qlx
