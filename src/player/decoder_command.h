// decoder_command.h — the commands the player sends to the decoder thread, which
// decoder plug-ins receive back from the decoder API.
#pragma once
#include <cstdint>

namespace qlx {

enum decoder_command : uint8_t {
	DECODE_COMMAND_NONE = 0,
	DECODE_COMMAND_START = 1,
	DECODE_COMMAND_STOP = 2,
	DECODE_COMMAND_SEEK = 3,
};

} // namespace qlx
