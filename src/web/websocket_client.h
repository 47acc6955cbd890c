// websocket_client.h — a WebSocket as one client of the client layer. Main thread only.
//
// Each WebSocket is a transport client of the client layer: what the peer sends is its
// input and its answers go straight into the WebSocket, so the greeting, permissions,
// passwords, command lists, idle, time-outs and limits are those of every other client. Framing: the bytes of the line protocol in order. What the
// browser sends is appended to the input as it arrives (one or several lines, each
// ending in "\n"); what the daemon answers is sent as text messages, each holding one
// or more whole lines with their "\n" (a binary message where a line is not UTF-8).
#pragma once
#include <libsoup/soup.h>

namespace qlx {

// Takes over the upgraded connection's stream; `remote` names the peer in the log.
void websocket_client_new(GIOStream *stream, GUri *uri, const char *origin,
                          GSocketAddress *remote);

void websocket_client_close_all();

} // namespace qlx
