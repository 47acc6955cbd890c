// client_read.cpp — client input: reading, splitting lines, command lists and the
// lines allowed while a client waits in "idle".
#define G_LOG_DOMAIN "client"
#include "protocol/client_internal.h"

#include "protocol/command.h"

#include <cassert>
#include <cstring>

namespace qlx {

namespace {

// Both list openers and the closer are matched with strcmp on the trimmed line, so case counts and
// an added argument makes the line an ordinary command.
constexpr char CLIENT_LIST_MODE_BEGIN[] = "command_list_begin";
constexpr char CLIENT_LIST_OK_MODE_BEGIN[] = "command_list_ok_begin";
constexpr char CLIENT_LIST_MODE_END[] = "command_list_end";

// A "password" line carries a secret: the log shows the command's name only.
const char *loggable_line(const char *line)
{
	// The name matches in any case, and the next character must end the word: "PASSWORD abc" is
	// logged as "password ***", while "passwords" is logged in full.
	static constexpr char name[] = "password";
	constexpr size_t length = sizeof(name) - 1;
	if (g_ascii_strncasecmp(line, name, length) == 0 &&
	    (line[length] == '\0' || g_ascii_isspace(line[length])))
		return "password ***";
	return line;
}

// Runs the collected commands in order and stops at the first result other than OK, "idle"
// included; the rest are dropped. If the second of three fails, its "ACK" carries index 1 and the
// third never runs.
command_return client_process_command_list(client *client, bool list_ok)
{
	command_return ret = COMMAND_RETURN_OK;
	unsigned num = 0;

	for (std::string &cmd : client->cmd_list) {
		g_debug("command_process_list: process command \"%s\"", loggable_line(cmd.c_str()));
		ret = command_process(client, num++, cmd.data());
		g_debug("command_process_list: command returned %i", ret);

		// A handler can return OK although its output has expired the client, so both are checked.
		if (ret != COMMAND_RETURN_OK || client_is_expired(client))
			break;
		if (list_ok)
			client_puts(client, "list_OK\n");
	}

	return ret;
}

// Runs the list at "command_list_end" and answers it once. Only a full success gets "OK" here: an
// error has already put its "ACK" in the buffer, and a started idle wait is answered later.
command_return client_finish_command_list(client *client)
{
	g_debug("[%u] process command list", client->num);
	command_return ret = client_process_command_list(client, client->cmd_list_OK != 0);
	g_debug("[%u] process command list returned %i", client->num, ret);

	if (ret == COMMAND_RETURN_CLOSE || client_is_expired(client))
		return COMMAND_RETURN_CLOSE;

	if (ret == COMMAND_RETURN_OK)
		command_success(client);

	client_write_output(client);
	// Back to single-command mode; the next line is no longer collected.
	client->cmd_list.clear();
	client->cmd_list_OK = -1;
	client->cmd_list_size = 0;
	return ret;
}

} // namespace

// The order of the tests matters: "noidle" comes first because it is the one line allowed during a
// wait, and list collection comes last. The text may be changed by the command it runs.
command_return client_process_line(client *client, char *line)
{
	// Outside a wait "noidle" gets no answer and is not added to a list either. Ending a wait
	// leaves idle_flags alone, so changes raised meanwhile stay pending for the next "idle".
	if (strcmp(line, "noidle") == 0) {
		if (client->idle_waiting) {
			client->idle_waiting = false;
			command_success(client);
			client_write_output(client);
		}
		return COMMAND_RETURN_OK;
	}

	if (client->idle_waiting) {
		g_warning("[%u] command \"%s\" during idle", client->num, loggable_line(line));
		return COMMAND_RETURN_CLOSE;
	}

	if (client->cmd_list_OK < 0) {
		if (strcmp(line, CLIENT_LIST_MODE_BEGIN) == 0) {
			client->cmd_list_OK = 0;
			return COMMAND_RETURN_OK;
		}
		if (strcmp(line, CLIENT_LIST_OK_MODE_BEGIN) == 0) {
			client->cmd_list_OK = 1;
			return COMMAND_RETURN_OK;
		}

		g_debug("[%u] process command \"%s\"", client->num, loggable_line(line));
		const command_return ret = command_process(client, 0, line);
		g_debug("[%u] command returned %i", client->num, ret);

		if (ret == COMMAND_RETURN_CLOSE || client_is_expired(client))
			return COMMAND_RETURN_CLOSE;

		if (ret == COMMAND_RETURN_OK)
			command_success(client);

		client_write_output(client);
		return ret;
	}

	if (strcmp(line, CLIENT_LIST_MODE_END) == 0)
		return client_finish_command_list(client);

	// The size is tested before the line is stored: "play 1" counts 7 bytes, and a list exactly at
	// the limit still passes.
	client->cmd_list_size += strlen(line) + 1;
	if (client->cmd_list_size > client_max_command_list_size) {
		g_warning("[%u] command list size (%lu) is larger than the max (%lu)", client->num,
		          static_cast<unsigned long>(client->cmd_list_size),
		          static_cast<unsigned long>(client_max_command_list_size));
		return COMMAND_RETURN_CLOSE;
	}

	// Stores a copy, as `line` belongs to the caller's loop and is gone after this call.
	client->cmd_list.emplace_back(line);
	return COMMAND_RETURN_OK;
}

char *client_input_room(client *client, size_t *length_r)
{
	auto *const room = static_cast<char *>(fifo_buffer_write(client->input.get(), length_r));
	if (room == nullptr) // a line longer than the whole buffer
		g_warning("[%u] buffer overflow", client->num);
	return room;
}

// Makes one read per call, straight into the free end of the input buffer.
command_return client_read(client *client)
{
	size_t max_length;
	char *const room = client_input_room(client, &max_length);
	if (room == nullptr)
		return COMMAND_RETURN_CLOSE;

	gsize bytes_read = 0;
	GError *error = nullptr;
	const GIOStatus status = g_io_channel_read_chars(client->channel.get(), room, max_length,
	                                                 &bytes_read, &error);
	switch (status) {
	case G_IO_STATUS_NORMAL:
		break;

	case G_IO_STATUS_AGAIN:
		// Nothing to read yet is no failure; the connection stays open.
		return COMMAND_RETURN_OK;

	case G_IO_STATUS_EOF:
		return COMMAND_RETURN_CLOSE;

	case G_IO_STATUS_ERROR:
		g_warning("failed to read from client %d: %s", static_cast<int>(client->num),
		          error->message);
		g_error_free(error);
		return COMMAND_RETURN_CLOSE;
	}

	// The bytes count as input only from here on, so the failing paths above leave the buffer as
	// it was.
	fifo_buffer_append(client->input.get(), bytes_read);
	return client_process_input(client);
}

command_return client_process_input(client *client)
{
	for (;;) {
		size_t length;
		const auto *const data =
		        static_cast<const char *>(fifo_buffer_read(client->input.get(), &length));
		if (data == nullptr)
			break;

		const auto *const newline = static_cast<const char *>(memchr(data, '\n', length));
		if (newline == nullptr)
			break; // a partial line stays buffered

		const size_t line_length = size_t(newline - data);
		// The line is copied out before its bytes are consumed, which gives the command its own
		// writable text. With "ping\r\nsta" buffered, line_length is 5, 6 bytes are consumed and
		// "sta" waits for the next read.
		std::string line(data, line_length);
		fifo_buffer_consume(client->input.get(), line_length + 1);

		// A "\r" and other trailing white space are not part of the command.
		g_strchomp(line.data());

		const command_return ret = client_process_line(client, line.data());
		// An error or a started idle wait does not end the loop; the lines after it are still
		// processed.
		if (ret == COMMAND_RETURN_KILL || ret == COMMAND_RETURN_CLOSE)
			return ret;
		if (client_is_expired(client))
			return COMMAND_RETURN_CLOSE;
	}

	return COMMAND_RETURN_OK;
}

} // namespace qlx
