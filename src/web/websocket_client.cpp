// websocket_client.cpp — the bridge between a WebSocket and a client of the client layer.
#define G_LOG_DOMAIN "web"
#include "web/websocket_client.h"

#include "protocol/client.h"

#include <gio/gio.h>

#include <list>
#include <string>
#include <sys/socket.h>

namespace qlx {
struct websocket_client;
void websocket_client_wrote(websocket_client *wc, gsize n);
} // namespace qlx

// The WebSocket's output stream, counting what reaches the socket: the connection queues
// whatever the peer does not take, without bound, so the bridge stops reading the
// daemon's answers while too much is queued and the client layer's own output limit
// applies as it does to a TCP peer that stops reading.
G_DECLARE_FINAL_TYPE(QlxCountingOutput, qlx_counting_output, QLX, COUNTING_OUTPUT,
                     GFilterOutputStream)

struct _QlxCountingOutput {
	GFilterOutputStream parent_instance;
	qlx::websocket_client *owner; // nullptr once the bridge is gone
};

static void qlx_counting_output_pollable_init(GPollableOutputStreamInterface *iface);

G_DEFINE_TYPE_WITH_CODE(QlxCountingOutput, qlx_counting_output, G_TYPE_FILTER_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM,
                                              qlx_counting_output_pollable_init))

static GOutputStream *counting_base(gpointer stream)
{
	return g_filter_output_stream_get_base_stream(G_FILTER_OUTPUT_STREAM(stream));
}

static void counting_note(gpointer stream, gssize n)
{
	QlxCountingOutput *const self = QLX_COUNTING_OUTPUT(stream);
	if (n > 0 && self->owner != nullptr)
		qlx::websocket_client_wrote(self->owner, gsize(n));
}

static gssize counting_write(GOutputStream *stream, const void *buffer, gsize count,
                             GCancellable *cancellable, GError **error)
{
	const gssize n = g_output_stream_write(counting_base(stream), buffer, count, cancellable,
	                                       error);
	counting_note(stream, n);
	return n;
}

static gboolean counting_can_poll(GPollableOutputStream *stream)
{
	return g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(counting_base(stream)));
}

static gboolean counting_is_writable(GPollableOutputStream *stream)
{
	return g_pollable_output_stream_is_writable(
	        G_POLLABLE_OUTPUT_STREAM(counting_base(stream)));
}

static GSource *counting_create_source(GPollableOutputStream *stream, GCancellable *cancellable)
{
	GSource *const base = g_pollable_output_stream_create_source(
	        G_POLLABLE_OUTPUT_STREAM(counting_base(stream)), nullptr);
	GSource *const source = g_pollable_source_new_full(stream, base, cancellable);
	g_source_unref(base);
	return source;
}

static gssize counting_write_nonblocking(GPollableOutputStream *stream, const void *buffer,
                                         gsize count, GError **error)
{
	const gssize n = g_pollable_output_stream_write_nonblocking(
	        G_POLLABLE_OUTPUT_STREAM(counting_base(stream)), buffer, count, nullptr, error);
	counting_note(stream, n);
	return n;
}

static void qlx_counting_output_class_init(QlxCountingOutputClass *klass)
{
	G_OUTPUT_STREAM_CLASS(klass)->write_fn = counting_write;
}

static void qlx_counting_output_pollable_init(GPollableOutputStreamInterface *iface)
{
	iface->can_poll = counting_can_poll;
	iface->is_writable = counting_is_writable;
	iface->create_source = counting_create_source;
	iface->write_nonblocking = counting_write_nonblocking;
}

static void qlx_counting_output_init(QlxCountingOutput *self)
{
	self->owner = nullptr;
}

namespace qlx {

namespace {

// Answers queued in the connection beyond this hold the client's output back.
constexpr guint64 WS_QUEUE_LIMIT = 64 * 1024;

constexpr gushort WS_CLOSE_NORMAL = 1000;
constexpr gushort WS_CLOSE_POLICY = 1008;

} // namespace

struct websocket_client {
	GIOStream *base = nullptr; // the upgraded HTTP connection (owned)
	QlxCountingOutput *counter = nullptr;
	SoupWebsocketConnection *ws = nullptr; // owned
	gulong message_handler = 0, closed_handler = 0;

	client *protocol_client = nullptr; // nullptr once either side has let go
	bool paused = false;               // the client's output is held back by a full queue
	guint resume_source = 0;           // hands the client room again, outside the write

	std::string to_client; // received bytes the client did not take yet
	std::string partial;   // the client's output after its last "\n"

	guint64 queued = 0;  // frame bytes handed to the connection
	guint64 written = 0; // bytes the connection wrote to the socket
};

namespace {

std::list<websocket_client *> websocket_clients;

size_t frame_header_size(size_t payload)
{
	if (payload < 126)
		return 2;
	if (payload <= 0xffff)
		return 4;
	return 10;
}

void bridge_send(websocket_client *wc, const char *data, size_t length)
{
	// The peer has begun to close: what it no longer reads is dropped.
	if (soup_websocket_connection_get_state(wc->ws) != SOUP_WEBSOCKET_STATE_OPEN)
		return;

	const SoupWebsocketDataType type = g_utf8_validate(data, gssize(length), nullptr)
	                                           ? SOUP_WEBSOCKET_DATA_TEXT
	                                           : SOUP_WEBSOCKET_DATA_BINARY;
	GBytes *const bytes = g_bytes_new(data, length);
	wc->queued += length + frame_header_size(length);
	soup_websocket_connection_send_message(wc->ws, type, bytes);
	g_bytes_unref(bytes);
}

guint64 bridge_backlog(const websocket_client *wc)
{
	return wc->queued > wc->written ? wc->queued - wc->written : 0;
}

// The WebSocket ends with the close hand-shake; the connection's "closed" frees the
// bridge.
void bridge_shut(websocket_client *wc, gushort code)
{
	if (!wc->partial.empty()) {
		bridge_send(wc, wc->partial.data(), wc->partial.size());
		wc->partial.clear();
	}
	if (soup_websocket_connection_get_state(wc->ws) == SOUP_WEBSOCKET_STATE_OPEN)
		soup_websocket_connection_close(wc->ws, code, nullptr);
}

// The bridge gives up on the peer: the client is closed by the client layer's next
// expire pass.
void bridge_drop(websocket_client *wc, gushort code)
{
	if (wc->protocol_client != nullptr) {
		client_transport_gone(wc->protocol_client);
		wc->protocol_client = nullptr;
	}
	bridge_shut(wc, code);
}

// The client's answers go out whole lines at a time, as long as the connection's queue
// has room.
void bridge_client_output(void *ctx, const struct iovec *iov, size_t count, size_t *written_r)
{
	auto *const wc = static_cast<websocket_client *>(ctx);
	if (bridge_backlog(wc) > WS_QUEUE_LIMIT) {
		wc->paused = true;
		*written_r = 0;
		return;
	}

	size_t total = 0;
	for (size_t i = 0; i < count; ++i) {
		wc->partial.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
		total += iov[i].iov_len;
	}
	const size_t end = wc->partial.rfind('\n');
	if (end != std::string::npos) {
		bridge_send(wc, wc->partial.data(), end + 1);
		wc->partial.erase(0, end + 1);
	}
	*written_r = total;
}

void bridge_client_closed(void *ctx)
{
	auto *const wc = static_cast<websocket_client *>(ctx);
	wc->protocol_client = nullptr;
	bridge_shut(wc, WS_CLOSE_NORMAL);
}

constexpr client_transport websocket_transport = {bridge_client_output, bridge_client_closed};

// Hands the client what the peer sent, as far as it takes it now.
void bridge_feed(websocket_client *wc, const char *data, size_t length)
{
	if (wc->to_client.empty()) {
		const size_t n = client_transport_input(wc->protocol_client, data, length);
		wc->to_client.append(data + n, length - n);
	} else {
		wc->to_client.append(data, length);
		const size_t n = client_transport_input(wc->protocol_client, wc->to_client.data(),
		                                        wc->to_client.size());
		wc->to_client.erase(0, n);
	}
	if (wc->protocol_client == nullptr)
		return;

	// A TCP peer would be held back by its socket; here the input piles up, so a peer
	// that sends more than a client can have pending is dropped.
	if (wc->to_client.size() > client_get_max_pending_input()) {
		g_warning("WebSocket client sent too much; dropping it");
		bridge_drop(wc, WS_CLOSE_POLICY);
	}
}

gboolean bridge_resume(gpointer data)
{
	auto *const wc = static_cast<websocket_client *>(data);
	wc->resume_source = 0;
	if (wc->protocol_client == nullptr)
		return false;

	client_transport_writable(wc->protocol_client);
	if (wc->protocol_client != nullptr && !wc->to_client.empty()) {
		const std::string held = std::move(wc->to_client);
		wc->to_client.clear();
		bridge_feed(wc, held.data(), held.size());
	}
	return false;
}

void bridge_message(SoupWebsocketConnection *, gint, GBytes *message, gpointer data)
{
	auto *const wc = static_cast<websocket_client *>(data);
	if (wc->protocol_client == nullptr)
		return;

	gsize length;
	const auto *const bytes = static_cast<const char *>(g_bytes_get_data(message, &length));
	bridge_feed(wc, bytes, length);
}

void bridge_free(websocket_client *wc)
{
	if (wc->resume_source != 0)
		g_source_remove(wc->resume_source);
	if (wc->protocol_client != nullptr)
		client_transport_gone(wc->protocol_client);

	wc->counter->owner = nullptr;
	g_signal_handler_disconnect(wc->ws, wc->message_handler);
	g_signal_handler_disconnect(wc->ws, wc->closed_handler);
	if (soup_websocket_connection_get_state(wc->ws) == SOUP_WEBSOCKET_STATE_OPEN)
		soup_websocket_connection_close(wc->ws, WS_CLOSE_NORMAL, nullptr);
	g_object_unref(wc->ws);
	g_object_unref(wc->counter);
	g_io_stream_close(wc->base, nullptr, nullptr);
	g_object_unref(wc->base);

	websocket_clients.remove(wc);
	delete wc;
}

void bridge_closed(SoupWebsocketConnection *, gpointer data)
{
	bridge_free(static_cast<websocket_client *>(data));
}

} // namespace

void websocket_client_wrote(websocket_client *wc, gsize n)
{
	wc->written += n;
	// Called inside the connection's own write: the client is handed its room later.
	if (wc->paused && wc->protocol_client != nullptr && wc->resume_source == 0 &&
	    bridge_backlog(wc) <= WS_QUEUE_LIMIT / 2) {
		wc->paused = false;
		wc->resume_source = g_idle_add(bridge_resume, wc);
	}
}

void websocket_client_new(GIOStream *stream, GUri *uri, const char *origin,
                          GSocketAddress *remote)
{
	auto *const wc = new websocket_client;
	wc->base = stream;
	wc->counter = QLX_COUNTING_OUTPUT(g_object_new(qlx_counting_output_get_type(),
	                                               "base-stream",
	                                               g_io_stream_get_output_stream(stream),
	                                               "close-base-stream", false, nullptr));
	wc->counter->owner = wc;

	GIOStream *const counted = g_simple_io_stream_new(g_io_stream_get_input_stream(stream),
	                                                  G_OUTPUT_STREAM(wc->counter));
	wc->ws = soup_websocket_connection_new(counted, uri, SOUP_WEBSOCKET_CONNECTION_SERVER,
	                                       origin, nullptr, nullptr);
	g_object_unref(counted);
	soup_websocket_connection_set_max_incoming_payload_size(wc->ws,
	                                                        client_get_max_pending_input());
	// The line protocol has "idle" for that; a ping would only wake the box.
	soup_websocket_connection_set_keepalive_interval(wc->ws, 0);

	wc->message_handler =
	        g_signal_connect(wc->ws, "message", G_CALLBACK(bridge_message), wc);
	wc->closed_handler = g_signal_connect(wc->ws, "closed", G_CALLBACK(bridge_closed), wc);
	websocket_clients.push_back(wc);

	struct sockaddr_storage sa {};
	gsize sa_length = 0;
	if (remote != nullptr &&
	    g_socket_address_to_native(remote, &sa, sizeof(sa), nullptr)) {
		sa_length = g_socket_address_get_native_size(remote);
	} else {
		sa.ss_family = AF_UNSPEC;
	}
	wc->protocol_client = client_new_transport(&websocket_transport, wc,
	                                  reinterpret_cast<struct sockaddr *>(&sa), sa_length);
	if (wc->protocol_client == nullptr)
		bridge_shut(wc, WS_CLOSE_NORMAL);
}

void websocket_client_close_all()
{
	while (!websocket_clients.empty())
		bridge_free(websocket_clients.front());
}

} // namespace qlx
