// database_commands.h — handlers that browse and search the music database, start
// updates and print statistics. Main thread.
#pragma once
#include "protocol/client.h"

namespace qlx {

// A database path from a client must stay inside the music directory: "" and "/" are
// the root; anything else is components separated by single slashes, none of them
// empty, "." or "..", and no newline. URIs with a scheme are not database paths.
bool database_uri_is_valid(const char *uri);

// database_uri_is_valid, answering a bad path with its "ACK" (ACK_ERROR_ARG): for the
// commands whose path reaches the file system. Commands that only look a path up in
// the database answer a bad one as a missing one.
bool check_database_uri(client *client, const char *uri);

command_return handle_lsinfo(client *client, unsigned argc, char *argv[]);
command_return handle_listall(client *client, unsigned argc, char *argv[]);
command_return handle_listallinfo(client *client, unsigned argc, char *argv[]);
command_return handle_find(client *client, unsigned argc, char *argv[]);
command_return handle_search(client *client, unsigned argc, char *argv[]);
command_return handle_findadd(client *client, unsigned argc, char *argv[]);
command_return handle_count(client *client, unsigned argc, char *argv[]);
command_return handle_list(client *client, unsigned argc, char *argv[]);
command_return handle_stats(client *client, unsigned argc, char *argv[]);
command_return handle_update(client *client, unsigned argc, char *argv[]);
command_return handle_rescan(client *client, unsigned argc, char *argv[]);

} // namespace qlx
