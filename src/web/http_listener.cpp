// http_listener.cpp — the HTTP server: static page files and the WebSocket upgrade.
#define G_LOG_DOMAIN "web"
#include "web/http_listener.h"

#include "core/conf.h"
#include "web/static_files.h"
#include "web/websocket_client.h"

#include <libsoup/soup.h>

#include <cstring>
#include <netdb.h>
#include <string>

namespace qlx {

namespace {

constexpr char WEBSOCKET_PATH[] = "/ws";

SoupServer *http_server;

GQuark http_quark()
{
	return g_quark_from_static_string("http");
}

// A browser names the page that opened the WebSocket; anything but the page's own
// address (the host it asked us for) is another web site driving a visitor's browser.
// Clients that are not browsers send no Origin.
bool origin_allowed(SoupServerMessage *msg)
{
	SoupMessageHeaders *const headers = soup_server_message_get_request_headers(msg);
	const char *const origin = soup_message_headers_get_one(headers, "Origin");
	if (origin == nullptr)
		return true;

	const char *const host = soup_message_headers_get_one(headers, "Host");
	if (host == nullptr)
		return false;

	const std::string own = std::string("http://") + host;
	return g_ascii_strcasecmp(origin, own.c_str()) == 0;
}

void websocket_upgraded(SoupServerMessage *msg, gpointer)
{
	GSocketAddress *const remote = soup_server_message_get_remote_address(msg);
	if (remote != nullptr)
		g_object_ref(remote);

	SoupMessageHeaders *const headers = soup_server_message_get_request_headers(msg);
	const std::string origin = soup_message_headers_get_one(headers, "Origin") != nullptr
	                                   ? soup_message_headers_get_one(headers, "Origin")
	                                   : "";
	GUri *const uri = g_uri_ref(soup_server_message_get_uri(msg));

	GIOStream *const stream = soup_server_message_steal_connection(msg);
	websocket_client_new(stream, uri, origin.empty() ? nullptr : origin.c_str(), remote);

	g_uri_unref(uri);
	if (remote != nullptr)
		g_object_unref(remote);
}

void serve_websocket(SoupServerMessage *msg)
{
	if (!origin_allowed(msg)) {
		g_warning("WebSocket from a foreign origin refused");
		soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
		return;
	}

	if (!soup_websocket_server_process_handshake(msg, nullptr, nullptr, nullptr, nullptr))
		return; // the status says why

	g_signal_connect(msg, "wrote-informational", G_CALLBACK(websocket_upgraded), nullptr);
}

void serve_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer)
{
	// The raw path: a name that only matches after decoding is no name of ours.
	const char *const path = g_uri_get_path(soup_server_message_get_uri(msg));
	const char *const method = soup_server_message_get_method(msg);

	if (strcmp(path, WEBSOCKET_PATH) == 0) {
		serve_websocket(msg);
		return;
	}

	const web_file *const file = web_file_lookup(path);
	if (file == nullptr) {
		soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
		return;
	}

	if (strcmp(method, SOUP_METHOD_GET) != 0 && strcmp(method, SOUP_METHOD_HEAD) != 0) {
		soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
		return;
	}

	SoupMessageHeaders *const headers = soup_server_message_get_response_headers(msg);
	soup_message_headers_replace(headers, "Cache-Control", "no-cache");
	soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
	soup_message_headers_replace(headers, "X-Frame-Options", "DENY");
	soup_message_headers_replace(headers, "Content-Security-Policy",
	                             "default-src 'self'; connect-src 'self'; "
	                             "frame-ancestors 'none'");
	soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
	soup_server_message_set_response(msg, file->content_type, SOUP_MEMORY_STATIC,
	                                 reinterpret_cast<const char *>(file->data), file->size);
}

// The HTTP layer refuses a target it cannot resolve to a path (one that climbs above the
// root, an encoded NUL, encoded slashes among dots) before any handler sees it; whatever
// was asked for, it is no file of ours.
void request_headers(SoupServerMessage *msg, gpointer)
{
	if (soup_server_message_get_status(msg) == SOUP_STATUS_BAD_REQUEST)
		soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
}

void request_started(SoupServer *, SoupServerMessage *msg, gpointer)
{
	g_signal_connect(msg, "got-headers", G_CALLBACK(request_headers), nullptr);
}

bool listen_on_host(const char *host, unsigned port, GError **error_r)
{
	if (strcmp(host, "any") == 0)
		return soup_server_listen_all(http_server, port, SOUP_SERVER_LISTEN_IPV4_ONLY,
		                              error_r);

	struct addrinfo hints {};
	hints.ai_flags = AI_PASSIVE;
	hints.ai_family = PF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;

	const std::string service = std::to_string(port);
	struct addrinfo *ai;
	const int ret = getaddrinfo(host, service.c_str(), &hints, &ai);
	if (ret != 0) {
		g_set_error(error_r, http_quark(), ret, "Failed to look up host \"%s\": %s", host,
		            gai_strerror(ret));
		return false;
	}

	// As for the line protocol: the first address must bind, later ones only warn.
	bool bound = false;
	for (const struct addrinfo *i = ai; i != nullptr; i = i->ai_next) {
		GSocketAddress *const address = g_socket_address_new_from_native(i->ai_addr,
		                                                                  i->ai_addrlen);
		GError *error = nullptr;
		const bool ok = soup_server_listen(http_server, address, SoupServerListenOptions(0),
		                                   &error);
		g_object_unref(address);
		if (ok) {
			bound = true;
			continue;
		}
		if (!bound) {
			g_propagate_error(error_r, error);
			freeaddrinfo(ai);
			return false;
		}
		g_warning("HTTP: %s (continuing anyway, because at least one address is bound)",
		          error->message);
		g_error_free(error);
	}

	freeaddrinfo(ai);
	return true;
}

bool listen_on(const config_param &param, unsigned port, GError **error_r)
{
	if (listen_on_host(param.value.c_str(), port, error_r))
		return true;
	g_prefix_error(error_r, "Failed to listen for HTTP on %s (line %i): ",
	               param.value.c_str(), param.line);
	return false;
}

} // namespace

bool http_listener_init(GError **error_r)
{
	if (config_get_param(CONF_HTTP_PORT) == nullptr)
		return true;

	const unsigned port = config_get_positive(CONF_HTTP_PORT, 0);
	if (port == 0 || port > 65535) {
		g_set_error(error_r, http_quark(), 0, "Invalid http_port");
		return false;
	}

	http_server = soup_server_new("server-header", "qlx", nullptr);
	soup_server_add_handler(http_server, nullptr, serve_request, nullptr, nullptr);
	g_signal_connect(http_server, "request-started", G_CALLBACK(request_started), nullptr);

	const config_param *param = config_get_param(CONF_HTTP_BIND_TO_ADDRESS);
	const char *setting = CONF_HTTP_BIND_TO_ADDRESS;
	if (param == nullptr) {
		param = config_get_param(CONF_BIND_TO_ADDRESS);
		setting = CONF_BIND_TO_ADDRESS;
	}
	if (param == nullptr)
		return soup_server_listen_all(http_server, port, SOUP_SERVER_LISTEN_IPV4_ONLY,
		                              error_r);

	bool any = false;
	for (; param != nullptr; param = config_get_next_param(setting, param)) {
		// The page is for network peers; local sockets of the line protocol stay theirs.
		if (param->value.starts_with('/'))
			continue;
		if (!listen_on(*param, port, error_r))
			return false;
		any = true;
	}

	if (!any)
		g_message("http_port is set, but no network address to listen on");
	return true;
}

void http_listener_finish()
{
	websocket_client_close_all();
	if (http_server == nullptr)
		return;
	soup_server_disconnect(http_server);
	g_object_unref(http_server);
	http_server = nullptr;
}

} // namespace qlx
