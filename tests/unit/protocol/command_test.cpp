// command_test.cpp — the dispatcher: error lines, argument counts, the argument parsers
// and the replies for playlist results.
#include "protocol/command.h"

#include "protocol/client_internal.h"
#include "protocol/permission.h"
#include "unit/protocol/protocol_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qlx {
namespace {

using test::peer;

// Gives each test a running server with an empty configuration and one connection, seen from both
// ends: conn is the peer that sends lines and reads replies, c is the server's object for it.
// Tests either send whole lines through conn, or call the dispatcher's functions directly on c and
// collect their output with written().
class command_dispatch : public test::protocol_test {
protected:
	void SetUp() override
	{
		protocol_test::SetUp();
		start_ok("");
		// The peer can only be made once the server has started, hence the optional. It is the
		// only connection, so the front of the client list in the next line must be its server
		// side.
		conn.emplace(connect_pair());
		c = clients.front();
	}

	void TearDown() override
	{
		// Drop the peer while the base fixture's server state still exists.
		conn.reset();
		protocol_test::TearDown();
	}

	// What the handler-side calls wrote since the last call.
	std::string written()
	{
		// Direct calls on c bypass the normal input path, so their buffered output has to be
		// flushed here. The silent() check turns "nothing was written" into an empty string that
		// tests can compare with.
		client_write_output(c);
		return conn->silent() ? std::string() : conn->response();
	}

	std::optional<peer> conn;
	// Not owned by the fixture, and not to be used once the server has closed the connection.
	client *c = nullptr;
};

// Builds n parameters with a leading space before each, ready to append to a command name:
// words(3) is " w0 w1 w2".
std::string words(unsigned n)
{
	std::string s;
	for (unsigned i = 0; i < n; ++i)
		s += " w" + std::to_string(i);
	return s;
}

TEST_F(command_dispatch, error_lines)
{
	struct case_ {
		std::string line;
		const char *reply;
	};
	// In a reply such as "ACK [2@0] {ping}", 2 is the error code, 0 the index within a command
	// list, and the braces hold the command name. They stay empty when the name is malformed or
	// unknown. "foo" with 37 parameters reports the parameter error rather than the unknown
	// command, so parameters are split before the name is looked up.
	const case_ cases[] = {
	        {"", "ACK [5@0] {} No command given\n"},
	        // Leading white space is not skipped.
	        {" ping", "ACK [5@0] {} Letter expected\n"},
	        {"1ping", "ACK [5@0] {} Letter expected\n"},
	        {"pi-ng", "ACK [5@0] {} Invalid word character\n"},
	        {"foo", "ACK [5@0] {} unknown command \"foo\"\n"},
	        {"Ping", "ACK [5@0] {} unknown command \"Ping\"\n"},
	        {"command_list_end", "ACK [5@0] {} unknown command \"command_list_end\"\n"},
	        // Parameter errors name the typed command, known or not.
	        {"ping \"open", "ACK [2@0] {ping} Missing closing '\"'\n"},
	        {"foo it's", "ACK [2@0] {foo} Invalid unquoted character\n"},
	        {"ping \"a\"b", "ACK [2@0] {ping} Space expected after closing '\"'\n"},
	        {"idle" + words(37), "ACK [2@0] {idle} Too many arguments\n"},
	        {"foo" + words(37), "ACK [2@0] {foo} Too many arguments\n"},
	        // Counts: min = max.
	        {"ping 1", "ACK [2@0] {ping} wrong number of arguments for \"ping\"\n"},
	        {"password", "ACK [2@0] {password} wrong number of arguments for \"password\"\n"},
	        {"password a b",
	         "ACK [2@0] {password} wrong number of arguments for \"password\"\n"},
	        {"commands x", "ACK [2@0] {commands} wrong number of arguments for \"commands\"\n"},
	        {"password \"\"", "ACK [3@0] {password} incorrect password\n"},
	        // Quoted and bare parameters count alike; min -1 checks nothing.
	        {"ping", "OK\n"},
	        {"ping\t", "OK\n"},
	};

	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.line);
		conn->send(cs.line + "\n");
		EXPECT_EQ(conn->response(), cs.reply);
		// One reply per line and no more. All cases share the connection, so a stray extra line
		// would otherwise be taken for the next case's answer.
		EXPECT_TRUE(conn->silent()) << conn->received();
	}
}

TEST_F(command_dispatch, thirty_six_parameters_reach_the_handler)
{
	// "idle" ignores names it does not know, so 36 of them start a wait.
	conn->send("idle" + words(36) + "\n");
	EXPECT_TRUE(conn->silent());
	EXPECT_TRUE(c->idle_waiting);
	// The wait must end first: any other command during idle closes the connection, so the "close"
	// below would prove nothing about its parameters.
	conn->send("noidle\n");
	EXPECT_EQ(conn->response(), "OK\n");

	// "close" has no reply, so acceptance shows only as the closed connection; a refused parameter
	// count would have produced an "ACK" line instead.
	conn->send("close" + words(36) + "\n");
	EXPECT_TRUE(conn->closed());
}

// The count rules with records shaped like the table's "play", "move" and "find".
TEST_F(command_dispatch, argument_count_rules)
{
	struct case_ {
		command cmd;
		unsigned params;
		const char *reply; // nullptr: accepted
	};
	// The records hold name, permission, min, max and handler. The wording follows the limits:
	// "wrong number" when min equals max, otherwise "too many" or "too few". For "play" with 0 to
	// 1, two parameters are too many. A max of -1 sets no upper limit, and a min of -1 turns the
	// check off. The handlers can be null because only the check runs.
	const case_ cases[] = {
	        {{"play", PERMISSION_CONTROL, 0, 1, nullptr},
	         2,
	         "ACK [2@0] {play} too many arguments for \"play\"\n"},
	        {{"play", PERMISSION_CONTROL, 0, 1, nullptr}, 0, nullptr},
	        {{"play", PERMISSION_CONTROL, 0, 1, nullptr}, 1, nullptr},
	        {{"move", PERMISSION_CONTROL, 2, 2, nullptr},
	         1,
	         "ACK [2@0] {move} wrong number of arguments for \"move\"\n"},
	        {{"move", PERMISSION_CONTROL, 2, 2, nullptr},
	         3,
	         "ACK [2@0] {move} wrong number of arguments for \"move\"\n"},
	        {{"find", PERMISSION_READ, 2, -1, nullptr},
	         1,
	         "ACK [2@0] {find} too few arguments for \"find\"\n"},
	        {{"find", PERMISSION_READ, 2, -1, nullptr}, 36, nullptr},
	        {{"kill", PERMISSION_ADMIN, -1, -1, nullptr}, 36, nullptr},
	};

	for (const auto &cs : cases) {
		SCOPED_TRACE(std::string(cs.cmd.cmd) + " with " + std::to_string(cs.params));
		const bool ok = command_check_request(c, cs.cmd, cs.params);
		EXPECT_EQ(ok, cs.reply == nullptr);
		// Null stands for "accepted" and must be mapped to an empty string, since a std::string
		// may not be compared with a null pointer.
		EXPECT_EQ(written(), cs.reply == nullptr ? "" : cs.reply);
	}

	// The permission check comes first.
	client_set_permission(c, PERMISSION_READ);
	// Zero parameters would break the 2 to 2 count as well, so the reply shows which of the two
	// checks ran first.
	EXPECT_FALSE(command_check_request(c, {"move", PERMISSION_CONTROL, 2, 2, nullptr}, 0));
	EXPECT_EQ(written(), "ACK [4@0] {move} you don't have permission for \"move\"\n");
}

TEST_F(command_dispatch, table_is_sorted_and_holds_the_connection_commands)
{
	command_init(); // asserts the order

	struct row {
		const char *cmd;
		unsigned permission;
		int min, max;
	};
	const row expected[] = {
	        {"close", PERMISSION_NONE, -1, -1},     {"commands", PERMISSION_NONE, 0, 0},
	        {"idle", PERMISSION_READ, 0, -1},       {"kill", PERMISSION_ADMIN, -1, -1},
	        {"notcommands", PERMISSION_NONE, 0, 0}, {"password", PERMISSION_NONE, 1, 1},
	        {"ping", PERMISSION_NONE, 0, 0},
	};
	for (const auto &r : expected) {
		SCOPED_TRACE(r.cmd);
		const command *found = nullptr;
		// A plain scan by name, so the result does not depend on the table's order or on the
		// dispatcher's own lookup.
		for (const command &cmd : command_list())
			if (strcmp(cmd.cmd, r.cmd) == 0)
				found = &cmd;
		ASSERT_NE(found, nullptr);
		EXPECT_EQ(found->permission, r.permission);
		EXPECT_EQ(found->min, r.min);
		EXPECT_EQ(found->max, r.max);
		EXPECT_NE(found->handler, nullptr);
	}
}

// A stand-in record naming the command in the parsers' "ACK" lines.
constexpr command parsing_command = {"delete", PERMISSION_NONE, -1, -1, nullptr};

TEST_F(command_dispatch, parse_int_arg)
{
	struct case_ {
		const char *text;
		int value; // when accepted
		bool ok;
	};
	// Numbers are read as decimal: "0012" is 12, not octal 10, and "0x10" fails at the "x". Empty
	// text counts as 0, while any character left after the digits, even a space, is refused.
	const case_ cases[] = {
	        {"5", 5, true},
	        {"-3", -3, true},
	        {"", 0, true},
	        {"+7", 7, true},
	        {"0012", 12, true},
	        // Out of range saturates as on a 32-bit host.
	        {"99999999999", INT_MAX, true},
	        {"-99999999999", INT_MIN, true},
	        {"5x", 0, false},
	        {"x", 0, false},
	        {"1 ", 0, false},
	        {"0x10", 0, false},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.text);
		ASSERT_TRUE(command_check_request(c, parsing_command, 1));
		// A marker value that no case expects: still finding it after a refusal proves that the
		// parser left the output alone.
		int value = 12345;
		EXPECT_EQ(parse_int_arg(c, &value, cs.text, "need an %s", "integer"), cs.ok);
		if (cs.ok) {
			EXPECT_EQ(value, cs.value);
			EXPECT_EQ(written(), "");
		} else {
			EXPECT_EQ(value, 12345);
			EXPECT_EQ(written(), "ACK [2@0] {delete} need an integer\n");
		}
	}
}

TEST_F(command_dispatch, parse_uint_and_unsigned_arg)
{
	struct case_ {
		const char *text;
		unsigned value;
		bool ok;
	};
	// The wrap is modulo 2^32: "-5" gives 4294967296 - 5 = 4294967291. "-4294967296" has a
	// magnitude just past 32 bits, so it saturates instead of wrapping to 0.
	const case_ cases[] = {
	        {"5", 5, true},
	        {"", 0, true},
	        {"4294967295", UINT_MAX, true},
	        // A minus sign wraps around; a magnitude beyond 32 bits saturates, as the
	        // 32-bit target's conversion does.
	        {"-1", UINT_MAX, true},
	        {"-5", 4294967291u, true},
	        {"4294967296", UINT_MAX, true},
	        {"-4294967296", UINT_MAX, true},
	        {"99999999999999999999999", UINT_MAX, true},
	        {"1a", 0, false},
	        {"1.5", 0, false},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.text);

		ASSERT_TRUE(command_check_request(c, parsing_command, 1));
		unsigned value = 12345;
		EXPECT_EQ(parse_uint_arg(c, &value, cs.text, "need a positive integer"), cs.ok);
		EXPECT_EQ(value, cs.ok ? cs.value : 12345u);
		EXPECT_EQ(written(), cs.ok ? "" : "ACK [2@0] {delete} need a positive integer\n");

		// If the first parser refused the text, its error cleared the command name, so the name
		// and the marker value are both set again before the second parser runs.
		ASSERT_TRUE(command_check_request(c, parsing_command, 1));
		value = 12345;
		EXPECT_EQ(parse_unsigned_arg(c, &value, cs.text), cs.ok);
		EXPECT_EQ(value, cs.ok ? cs.value : 12345u);
		EXPECT_EQ(written(), cs.ok ? ""
		                           : "ACK [2@0] {delete} Integer expected: " +
		                                     std::string(cs.text) + "\n");
	}
}

TEST_F(command_dispatch, parse_range_arg)
{
	struct case_ {
		const char *text;
		unsigned start, end;
		const char *error; // nullptr: accepted
	};
	// The end is exclusive: "3" becomes 3 to 4, a single position. A bare "-1" stands for
	// everything, 0 to UINT_MAX, but the exception does not extend to pairs, so "-1:3" is refused.
	// Negative numbers get a fixed message that quotes the text; other errors use the caller's
	// format.
	const case_ cases[] = {
	        {"3", 3, 4, nullptr},
	        {"0", 0, 1, nullptr},
	        {"2:5", 2, 5, nullptr},
	        {"5:2", 5, 2, nullptr}, // the handler decides about order
	        {"-1", 0, UINT_MAX, nullptr},
	        {"-2", 0, 0, "Number is negative: -2"},
	        {"-1:3", 0, 0, "Number is negative: -1:3"},
	        {"2:-3", 0, 0, "Number is negative: 2:-3"},
	        {"3:", 0, 0, "need a range"},
	        {"3:x", 0, 0, "need a range"},
	        {"3:4x", 0, 0, "need a range"},
	        {"3x", 0, 0, "need a range"},
	        {"x", 0, 0, "need a range"},
	        {"1:2:3", 0, 0, "need a range"},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.text);
		ASSERT_TRUE(command_check_request(c, parsing_command, 1));
		// Unlike the tests for single numbers, this one does not check the outputs after a
		// refusal, so it promises callers nothing about them.
		unsigned start = 7, end = 7;
		const bool ok = parse_range_arg(c, &start, &end, cs.text, "need a %s", "range");
		EXPECT_EQ(ok, cs.error == nullptr);
		if (ok) {
			EXPECT_EQ(start, cs.start);
			EXPECT_EQ(end, cs.end);
			EXPECT_EQ(written(), "");
		} else {
			EXPECT_EQ(written(), "ACK [2@0] {delete} " + std::string(cs.error) + "\n");
		}
	}
}

TEST_F(command_dispatch, print_playlist_result)
{
	struct case_ {
		playlist_result result;
		const char *reply;
	};
	const case_ cases[] = {
	        {PLAYLIST_RESULT_DENIED, "ACK [50@0] {delete} Access denied\n"},
	        {PLAYLIST_RESULT_NO_SUCH_SONG, "ACK [50@0] {delete} No such song\n"},
	        {PLAYLIST_RESULT_NO_SUCH_LIST, "ACK [50@0] {delete} No such playlist\n"},
	        {PLAYLIST_RESULT_LIST_EXISTS, "ACK [56@0] {delete} Playlist already exists\n"},
	        {PLAYLIST_RESULT_BAD_NAME,
	         "ACK [2@0] {delete} playlist name is invalid: playlist names may not contain "
	         "slashes, newlines or carriage returns\n"},
	        {PLAYLIST_RESULT_BAD_RANGE, "ACK [2@0] {delete} Bad song index\n"},
	        {PLAYLIST_RESULT_NOT_PLAYING, "ACK [55@0] {delete} Not playing\n"},
	        {PLAYLIST_RESULT_TOO_LARGE, "ACK [51@0] {delete} playlist is at the max size\n"},
	        {PLAYLIST_RESULT_DISABLED,
	         "ACK [5@0] {delete} stored playlist support is disabled\n"},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.reply);
		ASSERT_TRUE(command_check_request(c, parsing_command, 0));
		EXPECT_EQ(print_playlist_result(c, cs.result), COMMAND_RETURN_ERROR);
		EXPECT_EQ(written(), cs.reply);
	}

	ASSERT_TRUE(command_check_request(c, parsing_command, 0));
	// Set after command_check_request, which might change errno itself, and directly before the
	// call that turns it into a message.
	errno = ENOENT;
	EXPECT_EQ(print_playlist_result(c, PLAYLIST_RESULT_ERRNO), COMMAND_RETURN_ERROR);
	EXPECT_EQ(written(), "ACK [52@0] {delete} " + std::string(g_strerror(ENOENT)) + "\n");

	ASSERT_TRUE(command_check_request(c, parsing_command, 0));
	// Success writes nothing at this level; only the return value reports it.
	EXPECT_EQ(print_playlist_result(c, PLAYLIST_RESULT_SUCCESS), COMMAND_RETURN_OK);
	EXPECT_EQ(written(), "");
}

TEST_F(command_dispatch, one_ack_per_command)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	// command_error clears the command name: a second "ACK" is a programming error.
	ASSERT_TRUE(command_check_request(c, parsing_command, 0));
	command_error(c, ACK_ERROR_ARG, "first");
	// The death test runs its statement in a child process. The abort and anything written there
	// leave this process's client untouched, so written() below still finds just the first error.
	EXPECT_DEATH(command_error(c, ACK_ERROR_ARG, "second"), "current_command != nullptr");
	EXPECT_EQ(written(), "ACK [2@0] {delete} first\n");
}

} // namespace
} // namespace qlx
