// stored_playlist_commands.cpp — "listplaylists", "listplaylist", "listplaylistinfo",
// "load", "save", "rm", "rename", "playlistclear", "playlistdelete", "playlistmove" and
// "playlistadd".
#define G_LOG_DOMAIN "command"
#include "protocol/stored_playlist_commands.h"

#include "core/uri.h"
#include "db/db_utils.h"
#include "protocol/command.h"
#include "protocol/database_commands.h"
#include "protocol/ls.h"
#include "queue/playlist.h"
#include "queue/stored_playlist.h"

namespace qlx {

namespace {

// Lists, edits, loads and saves stored playlists, which are addressed by the name in argv[1]. The
// name goes to the storage functions as given, and the result of an edit becomes the reply through
// print_playlist_result. The two commands that show a playlist's content share print_spl and
// differ in its detail flag. The play queue takes part in loading, as the target, and in saving,
// as the source.
command_return print_spl(client *client, const char *name, bool detail)
{
	if (!spl_print(client, name, detail)) {
		command_error(client, ACK_ERROR_NO_EXIST, "No such playlist");
		return COMMAND_RETURN_ERROR;
	}
	return COMMAND_RETURN_OK;
}

} // namespace

command_return handle_listplaylists(client *client, unsigned, char *[])
{
	const auto list = spl_list();
	// This tests for a list that could not be read. One that was read but holds no playlists is
	// still printed and answered with OK.
	if (!list) {
		command_error(client, ACK_ERROR_SYSTEM, "failed to get list of stored playlists");
		return COMMAND_RETURN_ERROR;
	}
	spl_print_list(client, *list);
	return COMMAND_RETURN_OK;
}

command_return handle_listplaylist(client *client, unsigned, char *argv[])
{
	return print_spl(client, argv[1], false);
}

command_return handle_listplaylistinfo(client *client, unsigned, char *argv[])
{
	return print_spl(client, argv[1], true);
}

command_return handle_load(client *client, unsigned, char *argv[])
{
	return print_playlist_result(client, playlist_load_spl(&g_playlist, argv[1]));
}

command_return handle_save(client *client, unsigned, char *argv[])
{
	return print_playlist_result(client, spl_save_playlist(argv[1], &g_playlist));
}

command_return handle_rm(client *client, unsigned, char *argv[])
{
	return print_playlist_result(client, spl_delete(argv[1]));
}

command_return handle_rename(client *client, unsigned, char *argv[])
{
	return print_playlist_result(client, spl_rename(argv[1], argv[2]));
}

command_return handle_playlistclear(client *client, unsigned, char *argv[])
{
	return print_playlist_result(client, spl_clear(argv[1]));
}

command_return handle_playlistdelete(client *client, unsigned, char *argv[])
{
	int position;
	// The position is the second parameter, after the playlist name, hence argv[2].
	if (!parse_int_arg(client, &position, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;
	// A negative position is beyond every playlist.
	return print_playlist_result(client, spl_remove_index(argv[1], unsigned(position)));
}

command_return handle_playlistmove(client *client, unsigned, char *argv[])
{
	int from, to;
	if (!parse_int_arg(client, &from, argv[2], "\"%s\" is not a integer", argv[2]) ||
	    !parse_int_arg(client, &to, argv[3], "\"%s\" is not a integer", argv[3]))
		return COMMAND_RETURN_ERROR;
	// Negative values wrap as in handle_playlistdelete, so -1 reaches the move as UINT_MAX for
	// either position.
	return print_playlist_result(client,
	                             spl_move_index(argv[1], unsigned(from), unsigned(to)));
}

command_return handle_playlistadd(client *client, unsigned, char *argv[])
{
	// The client sends the playlist name first and the URI second, while both append calls below
	// take the URI first. Both are strings, so the compiler would not notice a swap.
	const char *name = argv[1];
	const char *uri = argv[2];

	if (uri_has_scheme(uri)) {
		if (!uri_supported_scheme(uri)) {
			command_error(client, ACK_ERROR_NO_EXIST, "unsupported URI scheme");
			return COMMAND_RETURN_ERROR;
		}
		return print_playlist_result(client, spl_append_uri(uri, name));
	}

	// Names without a scheme belong to the database. No message is written here on failure,
	// because the check is handed the client for that purpose.
	if (!check_database_uri(client, uri))
		return COMMAND_RETURN_ERROR;

	const int ret = addAllInToStoredPlaylist(uri, name);
	// As in handle_add, -1 is not a playlist_result but means that nothing was found, so it must
	// be handled before the cast.
	if (ret == -1) {
		command_error(client, ACK_ERROR_NO_EXIST, "directory or file not found");
		return COMMAND_RETURN_ERROR;
	}
	return print_playlist_result(client, playlist_result(ret));
}

} // namespace qlx
