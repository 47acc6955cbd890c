// stored_playlist_commands.h — the handlers that list, load, save and edit stored
// playlists. Main thread.
#pragma once
#include "protocol/client.h"

namespace qlx {

// These eleven handlers share one signature, so a single function pointer type can hold any of
// them; changing the parameters or return type of one breaks that. The argument count is unsigned:
// subtracting 2 from an argc of 1 wraps to a huge value, so compare before subtracting.
command_return handle_listplaylists(client *client, unsigned argc, char *argv[]);
command_return handle_listplaylist(client *client, unsigned argc, char *argv[]);
command_return handle_listplaylistinfo(client *client, unsigned argc, char *argv[]);
command_return handle_load(client *client, unsigned argc, char *argv[]);
command_return handle_save(client *client, unsigned argc, char *argv[]);
command_return handle_rm(client *client, unsigned argc, char *argv[]);
command_return handle_rename(client *client, unsigned argc, char *argv[]);
command_return handle_playlistclear(client *client, unsigned argc, char *argv[]);
command_return handle_playlistdelete(client *client, unsigned argc, char *argv[]);
command_return handle_playlistmove(client *client, unsigned argc, char *argv[]);
command_return handle_playlistadd(client *client, unsigned argc, char *argv[]);

} // namespace qlx
