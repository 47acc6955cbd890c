// output_commands.cpp — listing the audio outputs and switching them on and off.
#define G_LOG_DOMAIN "command"
#include "protocol/output_commands.h"

#include "output/output_all.h"
#include "output/output_print.h"
#include "protocol/command.h"

namespace qlx {

// Answers three requests about audio outputs. The listing is printed straight to the client, while
// the two switches parse argv[1] as an unsigned index and hand it to the output layer. A switch
// that succeeds prints nothing itself and just returns COMMAND_RETURN_OK.
command_return handle_outputs(client *client, unsigned, char *[])
{
	printAudioDevices(client);
	return COMMAND_RETURN_OK;
}

command_return handle_enableoutput(client *client, unsigned, char *argv[])
{
	unsigned device;
	if (!parse_unsigned_arg(client, &device, argv[1]))
		return COMMAND_RETURN_ERROR;

	// A false return is the one failure seen here, so the client gets the same no-exist error
	// whatever the cause.
	if (!audio_output_enable_index(device)) {
		command_error(client, ACK_ERROR_NO_EXIST, "No such audio output");
		return COMMAND_RETURN_ERROR;
	}

	return COMMAND_RETURN_OK;
}

command_return handle_disableoutput(client *client, unsigned, char *argv[])
{
	unsigned device;
	if (!parse_unsigned_arg(client, &device, argv[1]))
		return COMMAND_RETURN_ERROR;

	if (!audio_output_disable_index(device)) {
		command_error(client, ACK_ERROR_NO_EXIST, "No such audio output");
		return COMMAND_RETURN_ERROR;
	}

	return COMMAND_RETURN_OK;
}

} // namespace qlx
