// output_commands.h — the handlers of "outputs", "enableoutput" and "disableoutput".
#pragma once
#include "protocol/client.h"

namespace qlx {

command_return handle_outputs(client *client, unsigned argc, char *argv[]);
command_return handle_enableoutput(client *client, unsigned argc, char *argv[]);
command_return handle_disableoutput(client *client, unsigned argc, char *argv[]);

} // namespace qlx
