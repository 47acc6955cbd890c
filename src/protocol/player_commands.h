// player_commands.h — the handlers that start, pause, skip and seek playback, set the
// play modes, cross-fade and volume, and print the status. Main thread.
#pragma once
#include "protocol/client.h"

namespace qlx {

// Each handler gets the client to answer and a word list whose parameters begin at argv[1], so
// argc is one more than the number of parameters. Required parameters are read without looking at
// argc, which means the caller must have checked the word count first. Only play, playid and pause
// test argc, because their single parameter may be left out. The return value tells the caller
// whether the command succeeded.
command_return handle_play(client *client, unsigned argc, char *argv[]);
command_return handle_playid(client *client, unsigned argc, char *argv[]);
command_return handle_stop(client *client, unsigned argc, char *argv[]);
command_return handle_pause(client *client, unsigned argc, char *argv[]);
command_return handle_next(client *client, unsigned argc, char *argv[]);
command_return handle_previous(client *client, unsigned argc, char *argv[]);
command_return handle_seek(client *client, unsigned argc, char *argv[]);
command_return handle_seekid(client *client, unsigned argc, char *argv[]);
command_return handle_clearerror(client *client, unsigned argc, char *argv[]);
command_return handle_repeat(client *client, unsigned argc, char *argv[]);
command_return handle_random(client *client, unsigned argc, char *argv[]);
command_return handle_single(client *client, unsigned argc, char *argv[]);
command_return handle_consume(client *client, unsigned argc, char *argv[]);
command_return handle_crossfade(client *client, unsigned argc, char *argv[]);
command_return handle_setvol(client *client, unsigned argc, char *argv[]);
command_return handle_status(client *client, unsigned argc, char *argv[]);

} // namespace qlx
