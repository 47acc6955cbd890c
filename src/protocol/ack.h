// ack.h — error codes of the protocol's "ACK" lines.
#pragma once

namespace qlx {

enum ack {
	ACK_ERROR_ARG = 2, // malformed arguments or a wrong argument count
	ACK_ERROR_PASSWORD = 3,
	ACK_ERROR_PERMISSION = 4,
	ACK_ERROR_UNKNOWN = 5, // unknown or missing command, disabled feature
	ACK_ERROR_NO_EXIST = 50,
	ACK_ERROR_PLAYLIST_MAX = 51, // the queue is full
	ACK_ERROR_SYSTEM = 52,
	ACK_ERROR_UPDATE_ALREADY = 54,
	ACK_ERROR_PLAYER_SYNC = 55, // nothing is playing
	ACK_ERROR_EXIST = 56,       // the stored playlist already exists
};

} // namespace qlx
