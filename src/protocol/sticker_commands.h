// sticker_commands.h — the "sticker" command: get, list, set, delete and find song
// stickers. Main thread.
#pragma once
#include "protocol/client.h"

namespace qlx {

command_return handle_sticker(client *client, unsigned argc, char *argv[]);

} // namespace qlx
