// command.h — the command dispatcher: the command table, "ACK" replies and the argument
// parsers shared by the handlers. Main thread only: one command runs at a time.
#pragma once
#include "protocol/ack.h"
#include "protocol/client.h"
#include "queue/playlist_result.h"

#include <glib.h>

#include <cstdarg>
#include <span>

namespace qlx {

// Most parameters a command line may carry after its name.
inline constexpr unsigned COMMAND_MAX_PARAMS = 36;

// argc counts the command name, argv[0]; the words point into the line being processed.
using command_handler_t = command_return (*)(client *client, unsigned argc, char *argv[]);

struct command {
	const char *cmd;
	unsigned permission; // every bit is required
	int min;             // fewest parameters; -1 disables every count check
	int max;             // most parameters; -1 for no upper limit
	command_handler_t handler;
};

void command_init(); // asserts the table is sorted
void command_finish();

// The table, sorted by name in strcmp order.
std::span<const command> command_list();

// Runs one line (modified in place); list_num is the command's index within a list.
command_return command_process(client *client, unsigned list_num, char *line);

// Checks the client's permission and the parameter count against `cmd`, answering a
// failure with its "ACK"; until the command ends, an "ACK" names `cmd`.
bool command_check_request(client *client, const command &cmd, unsigned num_params);

void command_success(client *client);

// One "ACK [code@index] {command} message" line; at most one per command.
void command_error(client *client, enum ack error, const char *fmt, ...) G_GNUC_PRINTF(3, 4);
void command_error_v(client *client, enum ack error, const char *fmt, va_list args);

// The parsers answer malformed text with ACK_ERROR_ARG themselves and return false;
// fmt is the message for text left after the number.
bool parse_int_arg(client *client, int *value_r, const char *s, const char *fmt, ...)
        G_GNUC_PRINTF(4, 5);
bool parse_uint_arg(client *client, unsigned *value_r, const char *s, const char *fmt, ...)
        G_GNUC_PRINTF(4, 5);
bool parse_unsigned_arg(client *client, unsigned *value_r, const char *s);
// A position N (start N, end N + 1), a range "start:end" (end exclusive), or "-1" for
// the whole list (start 0, end all bits set).
bool parse_range_arg(client *client, unsigned *start_r, unsigned *end_r, const char *s,
                     const char *fmt, ...) G_GNUC_PRINTF(5, 6);

// Answers a failed operation with its "ACK"; COMMAND_RETURN_OK only for success.
command_return print_playlist_result(client *client, enum playlist_result result);

} // namespace qlx
