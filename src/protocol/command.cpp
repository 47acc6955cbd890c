// command.cpp — tokenizes a line, finds its command, checks permission and argument
// count, and runs the handler.
#define G_LOG_DOMAIN "command"
#include "protocol/command.h"

#include "protocol/database_commands.h"
#include "protocol/metadata_commands.h"
#include "protocol/other_commands.h"
#include "protocol/output_commands.h"
#include "protocol/permission.h"
#include "protocol/player_commands.h"
#include "protocol/playlist_commands.h"
#include "protocol/sticker_commands.h"
#include "protocol/stored_playlist_commands.h"
#include "protocol/tokenizer.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qlx {

namespace {

// Sorted by name in strcmp order: the lookup is a binary search. A command appears here
// once its handler exists; each area's handlers are declared in its own header.
constexpr command commands[] = {
        {"add", PERMISSION_ADD, 1, 1, handle_add},
        {"addid", PERMISSION_ADD, 1, 2, handle_addid},
        {"clear", PERMISSION_CONTROL, 0, 0, handle_clear},
        {"clearerror", PERMISSION_CONTROL, 0, 0, handle_clearerror},
        {"close", PERMISSION_NONE, -1, -1, handle_close},
        {"commands", PERMISSION_NONE, 0, 0, handle_commands},
        {"consume", PERMISSION_CONTROL, 1, 1, handle_consume},
        {"count", PERMISSION_READ, 2, -1, handle_count},
        {"crossfade", PERMISSION_CONTROL, 1, 1, handle_crossfade},
        {"currentsong", PERMISSION_READ, 0, 0, handle_currentsong},
        {"delete", PERMISSION_CONTROL, 1, 1, handle_delete},
        {"deleteid", PERMISSION_CONTROL, 1, 1, handle_deleteid},
        {"disableoutput", PERMISSION_ADMIN, 1, 1, handle_disableoutput},
        {"enableoutput", PERMISSION_ADMIN, 1, 1, handle_enableoutput},
        {"find", PERMISSION_READ, 2, -1, handle_find},
        {"findadd", PERMISSION_ADD, 2, -1, handle_findadd},
        {"idle", PERMISSION_READ, 0, -1, handle_idle},
        {"kill", PERMISSION_ADMIN, -1, -1, handle_kill},
        {"list", PERMISSION_READ, 1, -1, handle_list},
        {"listall", PERMISSION_READ, 0, 1, handle_listall},
        {"listallinfo", PERMISSION_READ, 0, 1, handle_listallinfo},
        {"listplaylist", PERMISSION_READ, 1, 1, handle_listplaylist},
        {"listplaylistinfo", PERMISSION_READ, 1, 1, handle_listplaylistinfo},
        {"listplaylists", PERMISSION_READ, 0, 0, handle_listplaylists},
        {"load", PERMISSION_ADD, 1, 1, handle_load},
        {"lsinfo", PERMISSION_READ, 0, 1, handle_lsinfo},
        {"move", PERMISSION_CONTROL, 2, 2, handle_move},
        {"moveid", PERMISSION_CONTROL, 2, 2, handle_moveid},
        {"next", PERMISSION_CONTROL, 0, 0, handle_next},
        {"notcommands", PERMISSION_NONE, 0, 0, handle_notcommands},
        {"outputs", PERMISSION_READ, 0, 0, handle_outputs},
        {"password", PERMISSION_NONE, 1, 1, handle_password},
        {"pause", PERMISSION_CONTROL, 0, 1, handle_pause},
        {"ping", PERMISSION_NONE, 0, 0, handle_ping},
        {"play", PERMISSION_CONTROL, 0, 1, handle_play},
        {"playid", PERMISSION_CONTROL, 0, 1, handle_playid},
        {"playlist", PERMISSION_READ, 0, 0, handle_playlist},
        {"playlistadd", PERMISSION_CONTROL, 2, 2, handle_playlistadd},
        {"playlistclear", PERMISSION_CONTROL, 1, 1, handle_playlistclear},
        {"playlistdelete", PERMISSION_CONTROL, 2, 2, handle_playlistdelete},
        {"playlistfind", PERMISSION_READ, 2, -1, handle_playlistfind},
        {"playlistid", PERMISSION_READ, 0, 1, handle_playlistid},
        {"playlistinfo", PERMISSION_READ, 0, 1, handle_playlistinfo},
        {"playlistmove", PERMISSION_CONTROL, 3, 3, handle_playlistmove},
        {"playlistsearch", PERMISSION_READ, 2, -1, handle_playlistsearch},
        {"plchanges", PERMISSION_READ, 1, 1, handle_plchanges},
        {"plchangesposid", PERMISSION_READ, 1, 1, handle_plchangesposid},
        {"previous", PERMISSION_CONTROL, 0, 0, handle_previous},
        {"random", PERMISSION_CONTROL, 1, 1, handle_random},
        {"rename", PERMISSION_CONTROL, 2, 2, handle_rename},
        {"repeat", PERMISSION_CONTROL, 1, 1, handle_repeat},
        {"rescan", PERMISSION_ADMIN, 0, 1, handle_rescan},
        {"rm", PERMISSION_CONTROL, 1, 1, handle_rm},
        {"save", PERMISSION_CONTROL, 1, 1, handle_save},
        {"search", PERMISSION_READ, 2, -1, handle_search},
        {"seek", PERMISSION_CONTROL, 2, 2, handle_seek},
        {"seekid", PERMISSION_CONTROL, 2, 2, handle_seekid},
        {"setvol", PERMISSION_CONTROL, 1, 1, handle_setvol},
        {"shuffle", PERMISSION_CONTROL, 0, 1, handle_shuffle},
        {"single", PERMISSION_CONTROL, 1, 1, handle_single},
        {"stats", PERMISSION_READ, 0, 0, handle_stats},
        {"status", PERMISSION_READ, 0, 0, handle_status},
        {"sticker", PERMISSION_ADMIN, 3, -1, handle_sticker},
        {"stop", PERMISSION_CONTROL, 0, 0, handle_stop},
        {"swap", PERMISSION_CONTROL, 2, 2, handle_swap},
        {"swapid", PERMISSION_CONTROL, 2, 2, handle_swapid},
        {"tagtypes", PERMISSION_READ, 0, 0, handle_tagtypes},
        {"update", PERMISSION_ADMIN, 0, 1, handle_update},
        {"urlhandlers", PERMISSION_READ, 0, 0, handle_urlhandlers},
};

// Strict order is required, so a duplicate name fails as well as a misplaced one.
constexpr bool commands_sorted()
{
	// string_view compares like strcmp: byte by byte as unsigned char.
	for (size_t i = 0; i + 1 < std::size(commands); ++i)
		if (std::string_view(commands[i].cmd) >= std::string_view(commands[i + 1].cmd))
			return false;
	return true;
}
// Without this order command_lookup() would miss commands that are in the table, so a wrong entry
// stops the build.
static_assert(commands_sorted(), "the command table must be sorted by name");

// Name shown in the next "ACK" line; nullptr outside command processing.
const char *current_command;
// Index of the running command within its list; 0 outside lists.
unsigned command_list_num;

// Finds a command by its exact, case-sensitive name; nullptr when there is none.
const command *command_lookup(const char *name)
{
	const auto *const end = std::end(commands);
	const auto *const i = std::lower_bound(
	        std::begin(commands), end, name,
	        [](const command &c, const char *n) { return strcmp(c.cmd, n) < 0; });
	// lower_bound gives the first entry not below the name, which need not be equal: "pla" lands
	// on "play" and is refused here. A name after the last entry gives `end`, which must not be
	// dereferenced.
	if (i == end || strcmp(i->cmd, name) != 0)
		return nullptr;
	return i;
}

// Splits the line, then looks up the name, checks the request and runs the handler. Each failing
// step sends one "ACK" and returns COMMAND_RETURN_ERROR. command_error() needs current_command, so
// each path sets it first: to "" when no known command can be named, otherwise to the word typed
// or the table's name.
command_return command_dispatch(client *client, char *line)
{
	// The command name, up to COMMAND_MAX_PARAMS parameters and room to detect one more.
	char *argv[COMMAND_MAX_PARAMS + 1];
	GError *error = nullptr;

	argv[0] = tokenizer_next_word(&line, &error);
	if (argv[0] == nullptr) {
		current_command = "";
		// No word and no error means that the line held nothing to run; with an error set, the
		// tokenizer's message is sent.
		if (error == nullptr) {
			command_error(client, ACK_ERROR_UNKNOWN, "No command given");
		} else {
			command_error(client, ACK_ERROR_UNKNOWN, "%s", error->message);
			g_error_free(error);
		}
		return COMMAND_RETURN_ERROR;
	}

	unsigned argc = 1;
	for (;;) {
		char *const param = tokenizer_next_param(&line, &error);
		if (param == nullptr)
			break;
		// argc counts the name too, so here argv is already full. With a limit of 2, the name and
		// two parameters make argc 3, and a third parameter is refused before it could be written
		// past the array.
		if (argc > COMMAND_MAX_PARAMS) {
			current_command = argv[0];
			command_error(client, ACK_ERROR_ARG, "Too many arguments");
			return COMMAND_RETURN_ERROR;
		}
		argv[argc++] = param;
	}

	// The loop ends on nullptr both at the end of the line and on a bad parameter; only `error`
	// tells them apart. It is tested before the lookup, so a malformed parameter is reported even
	// for an unknown command.
	if (error != nullptr) {
		current_command = argv[0];
		command_error(client, ACK_ERROR_ARG, "%s", error->message);
		g_error_free(error);
		return COMMAND_RETURN_ERROR;
	}

	const command *const cmd = command_lookup(argv[0]);
	if (cmd == nullptr) {
		current_command = "";
		command_error(client, ACK_ERROR_UNKNOWN, "unknown command \"%s\"", argv[0]);
		return COMMAND_RETURN_ERROR;
	}

	// The name is not a parameter, hence argc - 1. The check also sets current_command to the
	// table's name, which the handler's own errors then show.
	if (!command_check_request(client, *cmd, argc - 1))
		return COMMAND_RETURN_ERROR;

	return cmd->handler(client, argc, argv);
}

// strtol limited to int, so that a 64-bit host behaves as the 32-bit target, where
// long is int: out-of-range text saturates instead of being cut to its low bits.
int strtoi(const char *s, char **end_r)
{
	const long long value = strtoll(s, end_r, 10);
	// "4294967297" becomes INT_MAX here, where a plain cast would leave 1.
	return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// strtoul as on the 32-bit target: a leading minus negates in unsigned arithmetic,
// and a magnitude beyond 32 bits saturates.
unsigned strtou(const char *s, char **end_r)
{
	const char *p = s;
	while (g_ascii_isspace(*p))
		++p;
	// strtoull accepts a minus but returns the negated value, so the sign has to be noted
	// separately.
	const bool negative = *p == '-';

	// strtoull sets errno on overflow but does not clear it on success; an old ERANGE would make a
	// good number look too large.
	errno = 0;
	unsigned long long value = strtoull(s, end_r, 10);
	// For "-5" strtoull gives 2^64 - 5, and negating that restores 5. The limit below then applies
	// to the magnitude, not to the huge wrapped value.
	if (negative)
		value = 0 - value; // the magnitude
	if (errno == ERANGE || value > UINT_MAX)
		return UINT_MAX;

	const auto magnitude = static_cast<unsigned>(value);
	// "-1" gives 4294967295 and "-5" gives 4294967291, by unsigned wrap-around.
	return negative ? 0u - magnitude : magnitude;
}

// The two failures are kept apart because parse_range_arg() answers `malformed` with the caller's
// message and `negative` with a fixed one.
enum class range_parse { ok, malformed, negative };

// Parses "N" or "N:M" into a start and an end that is not included: "5" gives 5 and 6, "2:4" gives
// 2 and 4. The results are written only on `ok`. The order of the two numbers is not checked, so a
// caller can receive an end below the start.
range_parse parse_range(const char *s, unsigned *start_r, unsigned *end_r)
{
	char *test;
	const int start = strtoi(s, &test);
	if (*test != '\0' && *test != ':')
		return range_parse::malformed;

	// Only "-1" by itself has this meaning; "-1:5" goes on to the negative case.
	if (start == -1 && *test == '\0') {
		// "-1" alone: the whole list
		*start_r = 0;
		*end_r = UINT_MAX;
		return range_parse::ok;
	}

	if (start < 0)
		return range_parse::negative;

	// start is at most INT_MAX, so adding 1 cannot wrap in unsigned arithmetic.
	if (*test != ':') {
		*start_r = static_cast<unsigned>(start);
		*end_r = static_cast<unsigned>(start) + 1;
		return range_parse::ok;
	}

	const char *const second = test + 1;
	const int end = strtoi(second, &test);
	// `test == second` means that no number followed the colon: "3:" is refused instead of being
	// read as "3:0".
	if (*test != '\0' || test == second)
		return range_parse::malformed;
	if (end < 0)
		return range_parse::negative;

	*start_r = static_cast<unsigned>(start);
	*end_r = static_cast<unsigned>(end);
	return range_parse::ok;
}

} // namespace

// Repeats the order check at start-up with strcmp itself, the function the lookup uses. With
// NDEBUG defined the assert disappears and nothing is checked here.
void command_init()
{
	for (size_t i = 0; i + 1 < std::size(commands); ++i)
		assert(strcmp(commands[i].cmd, commands[i + 1].cmd) < 0);
}

// Nothing to release: the table is a compile-time constant.
void command_finish() {}

// A view of the static table, in name order; it stays valid for the life of the program and copies
// nothing.
std::span<const command> command_list()
{
	return commands;
}

// Runs one line and keeps the error context valid just for that time. list_num is the command's
// place in its list, 0 for a single command, and appears in any "ACK". No "OK" is sent here: the
// caller adds it when the result is COMMAND_RETURN_OK.
command_return command_process(client *client, unsigned list_num, char *line)
{
	command_list_num = list_num;

	const command_return ret = command_dispatch(client, line);

	// Cleared so that a later error sent outside a command trips the assertion in
	// command_error_v() and does not carry this command's name.
	current_command = nullptr;
	command_list_num = 0;
	return ret;
}

// Checks permission first, then the parameter count; false means that the "ACK" is already
// written. current_command is set even when the check passes, and stays set for the handler.
bool command_check_request(client *client, const command &cmd, unsigned num_params)
{
	current_command = cmd.cmd;

	// Every bit the command asks for must be held: with 6 required and 4 held, the masked value is
	// 4 and the request is refused.
	if ((client_get_permission(client) & cmd.permission) != cmd.permission) {
		command_error(client, ACK_ERROR_PERMISSION, "you don't have permission for \"%s\"",
		              cmd.cmd);
		return false;
	}

	// A minimum of -1, as for "close" and "kill", accepts any number of parameters.
	if (cmd.min == -1)
		return true;

	const int n = static_cast<int>(num_params);
	// Commands with a fixed count have their own message: "move" with one parameter gets "wrong
	// number", while "addid", which takes one or two, gets "too few" for none and "too many" for
	// three.
	if (cmd.min == cmd.max && n != cmd.max) {
		command_error(client, ACK_ERROR_ARG, "wrong number of arguments for \"%s\"",
		              cmd.cmd);
		return false;
	}
	if (n < cmd.min) {
		command_error(client, ACK_ERROR_ARG, "too few arguments for \"%s\"", cmd.cmd);
		return false;
	}
	// A maximum of -1 leaves the count open upwards: "find" needs two parameters and has no upper
	// limit here.
	if (cmd.max != -1 && n > cmd.max) {
		command_error(client, ACK_ERROR_ARG, "too many arguments for \"%s\"", cmd.cmd);
		return false;
	}
	return true;
}

// Ends a successful answer. The line goes to the output buffer, and the caller flushes it.
void command_success(client *client)
{
	client_puts(client, "OK\n");
}

// Writes an error as one line: error code, index in the list, command name in braces, then the
// formatted message. va_end stays with the caller.
void command_error_v(client *client, enum ack error, const char *fmt, va_list args)
{
	assert(client != nullptr);
	// Holds only while a command runs and has not reported an error yet.
	assert(current_command != nullptr);

	client_printf(client, "ACK [%i@%u] {%s} ", static_cast<int>(error), command_list_num,
	              current_command);
	client_vprintf(client, fmt, args);
	client_puts(client, "\n");

	// Using up the name limits a command to one "ACK"; a second error from the same handler would
	// fail the assertion above.
	current_command = nullptr;
}

// After this call the handler must return COMMAND_RETURN_ERROR; with COMMAND_RETURN_OK the client
// would get an "OK" after the "ACK".
void command_error(client *client, enum ack error, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	command_error_v(client, error, fmt, args);
	va_end(args);
}

// The whole text must be a number: "12x" is refused with the caller's message. On false the "ACK"
// is written and *value_r is untouched, so the handler only has to return its error. Values
// outside int saturate and count as valid.
bool parse_int_arg(client *client, int *value_r, const char *s, const char *fmt, ...)
{
	char *test;
	const int value = strtoi(s, &test);
	if (*test != '\0') {
		va_list args;
		va_start(args, fmt);
		command_error_v(client, ACK_ERROR_ARG, fmt, args);
		va_end(args);
		return false;
	}

	*value_r = value;
	return true;
}

// Works like parse_int_arg() but with strtou(), so a negative number is no error: "-1" arrives as
// UINT_MAX.
bool parse_uint_arg(client *client, unsigned *value_r, const char *s, const char *fmt, ...)
{
	char *test;
	const unsigned value = strtou(s, &test);
	if (*test != '\0') {
		va_list args;
		va_start(args, fmt);
		command_error_v(client, ACK_ERROR_ARG, fmt, args);
		va_end(args);
		return false;
	}

	*value_r = value;
	return true;
}

// For callers without a message of their own; the reply quotes the rejected text.
bool parse_unsigned_arg(client *client, unsigned *value_r, const char *s)
{
	char *test;
	const unsigned value = strtou(s, &test);
	if (*test != '\0') {
		command_error(client, ACK_ERROR_ARG, "Integer expected: %s", s);
		return false;
	}

	*value_r = value;
	return true;
}

// Reports what parse_range() found. The caller's message is used for malformed text only, and both
// outputs keep their old values on false.
bool parse_range_arg(client *client, unsigned *start_r, unsigned *end_r, const char *s,
                     const char *fmt, ...)
{
	switch (parse_range(s, start_r, end_r)) {
	case range_parse::ok:
		return true;

	case range_parse::negative:
		command_error(client, ACK_ERROR_ARG, "Number is negative: %s", s);
		return false;

	// Leaves the switch for the code below, which formats the caller's message.
	case range_parse::malformed:
		break;
	}

	va_list args;
	va_start(args, fmt);
	command_error_v(client, ACK_ERROR_ARG, fmt, args);
	va_end(args);
	return false;
}

// Turns a playlist result into the protocol's answer. Success writes nothing and leaves the "OK"
// to the caller; each listed failure writes one "ACK", so a handler can return this value
// directly.
command_return print_playlist_result(client *client, enum playlist_result result)
{
	switch (result) {
	case PLAYLIST_RESULT_SUCCESS:
		return COMMAND_RETURN_OK;

	case PLAYLIST_RESULT_ERRNO:
		// errno must still be the one from the failed operation: a library call between that
		// failure and this function could replace it.
		command_error(client, ACK_ERROR_SYSTEM, "%s", g_strerror(errno));
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_DENIED:
		// Shares its code with the missing song and the missing playlist; only the text tells a
		// client which it was.
		command_error(client, ACK_ERROR_NO_EXIST, "Access denied");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_NO_SUCH_SONG:
		command_error(client, ACK_ERROR_NO_EXIST, "No such song");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_NO_SUCH_LIST:
		command_error(client, ACK_ERROR_NO_EXIST, "No such playlist");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_LIST_EXISTS:
		command_error(client, ACK_ERROR_EXIST, "Playlist already exists");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_BAD_NAME:
		command_error(client, ACK_ERROR_ARG,
		              "playlist name is invalid: playlist names may not contain slashes,"
		              " newlines or carriage returns");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_BAD_RANGE:
		command_error(client, ACK_ERROR_ARG, "Bad song index");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_NOT_PLAYING:
		command_error(client, ACK_ERROR_PLAYER_SYNC, "Not playing");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_TOO_LARGE:
		command_error(client, ACK_ERROR_PLAYLIST_MAX, "playlist is at the max size");
		return COMMAND_RETURN_ERROR;

	case PLAYLIST_RESULT_DISABLED:
		command_error(client, ACK_ERROR_UNKNOWN, "stored playlist support is disabled");
		return COMMAND_RETURN_ERROR;
	}

	// The switch has no default, so a compiler that warns about unhandled enumerators can point
	// out a new result. Only a value outside the cases above gets here.
	assert(false);
	return COMMAND_RETURN_ERROR;
}

} // namespace qlx
