// other_commands.h — handlers that manage the connection itself: "ping", "close", "kill",
// "password", "commands", "notcommands", "idle".
#pragma once
#include "protocol/client.h"

namespace qlx {

command_return handle_ping(client *client, unsigned argc, char *argv[]);
command_return handle_close(client *client, unsigned argc, char *argv[]);
command_return handle_kill(client *client, unsigned argc, char *argv[]);
command_return handle_password(client *client, unsigned argc, char *argv[]);
command_return handle_commands(client *client, unsigned argc, char *argv[]);
command_return handle_notcommands(client *client, unsigned argc, char *argv[]);
command_return handle_idle(client *client, unsigned argc, char *argv[]);

} // namespace qlx
