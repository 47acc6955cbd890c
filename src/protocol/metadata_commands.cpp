// metadata_commands.cpp — the "tagtypes" and "urlhandlers" handlers.
#define G_LOG_DOMAIN "command"
#include "protocol/metadata_commands.h"

#include "db/tag_print.h"
#include "protocol/ls.h"

namespace qlx {

command_return handle_tagtypes(client *client, unsigned, char *[])
{
	tag_print_types(client);
	return COMMAND_RETURN_OK;
}

command_return handle_urlhandlers(client *client, unsigned, char *[])
{
	// Only a local user (known through a local socket) may play files outside the
	// database.
	if (client_get_uid(client) > 0)
		client_puts(client, "handler: file://\n");
	print_supported_uri_schemes(client);
	return COMMAND_RETURN_OK;
}

} // namespace qlx
