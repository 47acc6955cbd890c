// other_commands.cpp — handlers that manage the connection itself.
#define G_LOG_DOMAIN "command"
#include "protocol/other_commands.h"

#include "core/idle.h"
#include "protocol/command.h"
#include "protocol/permission.h"

#include <glib.h>

namespace qlx {

namespace {

// Lists the commands whose permitted state equals the flag, so "commands" and "notcommands"
// together cover the table without overlap.
void print_commands(client *client, bool permitted)
{
	const unsigned permission = client_get_permission(client);

	for (const command &cmd : command_list()) {
		// All required bits must be present: a client mask of 5 satisfies a requirement of 1 or 4
		// but not 2 or 3, and a requirement of 0 is met by every client.
		const bool have = (permission & cmd.permission) == cmd.permission;
		if (have == permitted)
			client_printf(client, "command: %s\n", cmd.cmd);
	}
}

} // namespace

command_return handle_ping(client *, unsigned, char *[])
{
	return COMMAND_RETURN_OK;
}

command_return handle_close(client *, unsigned, char *[])
{
	return COMMAND_RETURN_CLOSE;
}

command_return handle_kill(client *, unsigned, char *[])
{
	return COMMAND_RETURN_KILL;
}

command_return handle_password(client *client, unsigned, char *argv[])
{
	// Left uninitialised on purpose of being filled by the lookup; it is read only after that
	// succeeded.
	unsigned permission;
	if (getPermissionFromPassword(argv[1], &permission) < 0) {
		command_error(client, ACK_ERROR_PASSWORD, "incorrect password");
		return COMMAND_RETURN_ERROR;
	}

	// Replaces the mask rather than adding to it.
	client_set_permission(client, permission);
	return COMMAND_RETURN_OK;
}

command_return handle_commands(client *client, unsigned, char *[])
{
	print_commands(client, true);
	return COMMAND_RETURN_OK;
}

command_return handle_notcommands(client *client, unsigned, char *[])
{
	print_commands(client, false);
	return COMMAND_RETURN_OK;
}

command_return handle_idle(client *client, unsigned argc, char *argv[])
{
	const char *const *const names = idle_get_names();

	unsigned flags = 0;
	// A name's index is its bit number, so a match at index 2 sets 4. Repeated names change
	// nothing, and unknown ones are skipped without an error.
	for (unsigned i = 1; i < argc; ++i)
		for (unsigned j = 0; names[j] != nullptr; ++j)
			if (g_ascii_strcasecmp(argv[i], names[j]) == 0)
				flags |= 1u << j;

	// Nothing named (or nothing known): wait for every subsystem.
	if (flags == 0)
		flags = ~0u;

	// The mask is registered before the separate IDLE result tells the caller that the command is
	// waiting rather than finished.
	client_idle_wait(client, flags);
	return COMMAND_RETURN_IDLE;
}

} // namespace qlx
