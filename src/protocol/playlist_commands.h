// playlist_commands.h — the handlers that edit and print the play queue. Main thread.
#pragma once
#include "protocol/client.h"

namespace qlx {

// These share one signature, with the command name in argv[0] and its parameters after it.
// Deleting, moving and swapping exist twice, once by queue position and once, with "id" ending the
// name, by song id. Required words are read without a look at argc, so the caller has to check the
// count first. Optional are the position of addid, the range of shuffle and playlistinfo, and the
// id of playlistid.
command_return handle_add(client *client, unsigned argc, char *argv[]);
command_return handle_addid(client *client, unsigned argc, char *argv[]);
command_return handle_delete(client *client, unsigned argc, char *argv[]);
command_return handle_deleteid(client *client, unsigned argc, char *argv[]);
command_return handle_clear(client *client, unsigned argc, char *argv[]);
command_return handle_move(client *client, unsigned argc, char *argv[]);
command_return handle_moveid(client *client, unsigned argc, char *argv[]);
command_return handle_swap(client *client, unsigned argc, char *argv[]);
command_return handle_swapid(client *client, unsigned argc, char *argv[]);
command_return handle_shuffle(client *client, unsigned argc, char *argv[]);
command_return handle_playlist(client *client, unsigned argc, char *argv[]);
command_return handle_playlistinfo(client *client, unsigned argc, char *argv[]);
command_return handle_playlistid(client *client, unsigned argc, char *argv[]);
command_return handle_plchanges(client *client, unsigned argc, char *argv[]);
command_return handle_plchangesposid(client *client, unsigned argc, char *argv[]);
command_return handle_playlistfind(client *client, unsigned argc, char *argv[]);
command_return handle_playlistsearch(client *client, unsigned argc, char *argv[]);
command_return handle_currentsong(client *client, unsigned argc, char *argv[]);

} // namespace qlx
