// metadata_commands.h — handlers that tell a client what the daemon understands:
// "tagtypes" and "urlhandlers". Main thread.
#pragma once
#include "protocol/client.h"

namespace qlx {

command_return handle_tagtypes(client *client, unsigned argc, char *argv[]);
command_return handle_urlhandlers(client *client, unsigned argc, char *argv[]);

} // namespace qlx
