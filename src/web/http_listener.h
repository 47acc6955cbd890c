// http_listener.h — the web client's HTTP listener: the built-in page and the WebSocket
// endpoint "/ws" that carries the line protocol. Main thread only.
#pragma once
#include <glib.h>

namespace qlx {

// Reads "http_port" and "http_bind_to_address" (default: the network addresses of
// "bind_to_address"). Without "http_port" it does nothing and succeeds.
bool http_listener_init(GError **error_r);
void http_listener_finish(); // after client_manager_deinit

} // namespace qlx
