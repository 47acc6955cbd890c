// playlist_commands.cpp — adding, deleting, moving, shuffling and printing queue entries.
#define G_LOG_DOMAIN "command"
#include "protocol/playlist_commands.h"

#include "core/uri.h"
#include "db/database.h"
#include "db/db_utils.h"
#include "db/locate.h"
#include "protocol/command.h"
#include "protocol/database_commands.h"
#include "protocol/ls.h"
#include "queue/playlist.h"

#include <glib.h>

#include <climits>
#include <vector>

namespace qlx {

namespace {

constexpr const char FILE_URI_PREFIX[] = "file://";

// "file:///path": a local file outside the database.
const char *local_file_path(const char *uri)
{
	if (!g_str_has_prefix(uri, "file:///"))
		return nullptr;
	return uri + sizeof(FILE_URI_PREFIX) - 1;
}

command_return print_locate(client *client, unsigned argc, char *argv[], bool search)
{
	// argv + 1 leaves out the command name. The list belongs to this function from here on and
	// must be freed on each way out.
	locate_item_list *list = locate_item_list_parse(argv + 1, argc - 1);
	// A null list and an empty one get the same reply, but only the empty one has anything to
	// free.
	if (list == nullptr || list->length == 0) {
		if (list != nullptr)
			locate_item_list_free(list);
		command_error(client, ACK_ERROR_ARG, "incorrect arguments");
		return COMMAND_RETURN_ERROR;
	}

	if (search)
		playlist_print_search(client, &g_playlist, list);
	else
		playlist_print_find(client, &g_playlist, list);

	locate_item_list_free(list);
	return COMMAND_RETURN_OK;
}

} // namespace

command_return handle_add(client *client, unsigned, char *argv[])
{
	const char *uri = argv[1];

	if (const char *path = local_file_path(uri); path != nullptr)
		return print_playlist_result(
		        client,
		        playlist_append_file(&g_playlist, path, client_get_uid(client), nullptr));

	if (uri_has_scheme(uri)) {
		if (!uri_supported_scheme(uri)) {
			command_error(client, ACK_ERROR_NO_EXIST, "unsupported URI scheme");
			return COMMAND_RETURN_ERROR;
		}
		return print_playlist_result(client,
		                             playlist_append_uri(&g_playlist, uri, nullptr));
	}

	// No name in the database has a "." or ".." or empty component.
	const int ret = database_uri_is_valid(uri) ? addAllIn(uri) : -1;
	// -1 covers both a malformed name and one that addAllIn did not find. Other values are
	// playlist_result codes held in an int, so -1 must be sorted out before the cast below.
	if (ret == -1) {
		command_error(client, ACK_ERROR_NO_EXIST, "directory or file not found");
		return COMMAND_RETURN_ERROR;
	}
	return print_playlist_result(client, playlist_result(ret));
}

command_return handle_addid(client *client, unsigned argc, char *argv[])
{
	const char *uri = argv[1];

	// The position is checked before anything is added: a malformed one must not
	// leave a song behind.
	int to = 0;
	if (argc == 3 && !parse_int_arg(client, &to, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;

	unsigned added_id;
	enum playlist_result result;
	// addAllIn is not used here, since the reply needs the id of exactly one song. A database name
	// therefore shares playlist_append_uri with the supported remote URIs.
	if (const char *path = local_file_path(uri); path != nullptr) {
		result = playlist_append_file(&g_playlist, path, client_get_uid(client), &added_id);
	} else if (uri_has_scheme(uri) && !uri_supported_scheme(uri)) {
		command_error(client, ACK_ERROR_NO_EXIST, "unsupported URI scheme");
		return COMMAND_RETURN_ERROR;
	} else {
		result = playlist_append_uri(&g_playlist, uri, &added_id);
	}

	// added_id was never initialised, so it may be read only once the append has succeeded.
	if (result != PLAYLIST_RESULT_SUCCESS)
		return print_playlist_result(client, result);

	if (argc == 3) {
		// The song was appended first and is now moved by its id, which spares working out the
		// position it landed on.
		result = playlist_move_id(&g_playlist, added_id, to);
		if (result != PLAYLIST_RESULT_SUCCESS) {
			// The reply reports why the move failed. The song is then deleted again, so a failed
			// command adds nothing, and the result of that deletion is not reported.
			const command_return ret = print_playlist_result(client, result);
			playlist_delete_id(&g_playlist, added_id);
			return ret;
		}
	}

	client_printf(client, "Id: %u\n", added_id);
	return COMMAND_RETURN_OK;
}

command_return handle_delete(client *client, unsigned, char *argv[])
{
	unsigned start, end;
	if (!parse_range_arg(client, &start, &end, argv[1], "need a range"))
		return COMMAND_RETURN_ERROR;

	return print_playlist_result(client, playlist_delete_range(&g_playlist, start, end));
}

command_return handle_deleteid(client *client, unsigned, char *argv[])
{
	int id;
	if (!parse_int_arg(client, &id, argv[1], "need a positive integer"))
		return COMMAND_RETURN_ERROR;

	// A negative id wraps to a large unsigned value; whether it names a song is left to the
	// playlist.
	return print_playlist_result(client, playlist_delete_id(&g_playlist, unsigned(id)));
}

command_return handle_clear(client *, unsigned, char *[])
{
	playlist_clear(&g_playlist);
	return COMMAND_RETURN_OK;
}

command_return handle_move(client *client, unsigned, char *argv[])
{
	unsigned start, end;
	int to;
	if (!parse_range_arg(client, &start, &end, argv[1], "need a range") ||
	    !parse_int_arg(client, &to, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;

	// The target keeps its sign on the way to the playlist, while the range is unsigned.
	return print_playlist_result(client, playlist_move_range(&g_playlist, start, end, to));
}

command_return handle_moveid(client *client, unsigned, char *argv[])
{
	int id, to;
	if (!parse_int_arg(client, &id, argv[1], "\"%s\" is not a integer", argv[1]) ||
	    !parse_int_arg(client, &to, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;

	// Only the id is cast. The target stays signed, as in handle_move.
	return print_playlist_result(client, playlist_move_id(&g_playlist, unsigned(id), to));
}

command_return handle_swap(client *client, unsigned, char *argv[])
{
	int position1, position2;
	if (!parse_int_arg(client, &position1, argv[1], "\"%s\" is not a integer", argv[1]) ||
	    !parse_int_arg(client, &position2, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;

	// Both positions are cast without a check, so -1 arrives as UINT_MAX and the playlist's result
	// decides the reply.
	return print_playlist_result(
	        client, playlist_swap_songs(&g_playlist, unsigned(position1), unsigned(position2)));
}

command_return handle_swapid(client *client, unsigned, char *argv[])
{
	int id1, id2;
	if (!parse_int_arg(client, &id1, argv[1], "\"%s\" is not a integer", argv[1]) ||
	    !parse_int_arg(client, &id2, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;

	return print_playlist_result(
	        client, playlist_swap_songs_id(&g_playlist, unsigned(id1), unsigned(id2)));
}

command_return handle_shuffle(client *client, unsigned argc, char *argv[])
{
	// The default range is the whole queue, with end one past the last position: 0 to 5 for five
	// songs. A range parameter overwrites both values.
	unsigned start = 0, end = playlist_get_length(&g_playlist);
	if (argc == 2 && !parse_range_arg(client, &start, &end, argv[1], "need a range"))
		return COMMAND_RETURN_ERROR;

	// No result is taken from the shuffle, so any range that parses is answered with OK.
	playlist_shuffle(&g_playlist, start, end);
	return COMMAND_RETURN_OK;
}

command_return handle_playlist(client *client, unsigned, char *[])
{
	playlist_print_uris(client, &g_playlist);
	return COMMAND_RETURN_OK;
}

command_return handle_playlistinfo(client *client, unsigned argc, char *argv[])
{
	// UINT_MAX as the end means "up to the last song", so the length need not be known here.
	unsigned start = 0, end = UINT_MAX;
	if (argc == 2 && !parse_range_arg(client, &start, &end, argv[1], "need a range"))
		return COMMAND_RETURN_ERROR;

	if (!playlist_print_info(client, &g_playlist, start, end))
		return print_playlist_result(client, PLAYLIST_RESULT_BAD_RANGE);
	return COMMAND_RETURN_OK;
}

command_return handle_playlistid(client *client, unsigned argc, char *argv[])
{
	// A negative id selects the whole queue below, and -1 is the value when no parameter was
	// given.
	int id = -1;
	if (argc == 2 && !parse_int_arg(client, &id, argv[1], "need a positive integer"))
		return COMMAND_RETURN_ERROR;

	if (id >= 0) {
		if (!playlist_print_id(client, &g_playlist, unsigned(id)))
			return print_playlist_result(client, PLAYLIST_RESULT_NO_SUCH_SONG);
		return COMMAND_RETURN_OK;
	}

	// The return value matters in handle_playlistinfo, where the client chose the range; here the
	// range is fixed to the whole queue.
	playlist_print_info(client, &g_playlist, 0, UINT_MAX);
	return COMMAND_RETURN_OK;
}

command_return handle_plchanges(client *client, unsigned, char *argv[])
{
	unsigned version;
	// The version is the client's last known state of the queue, the number that "status" prints
	// as "playlist".
	if (!parse_uint_arg(client, &version, argv[1], "need a positive integer"))
		return COMMAND_RETURN_ERROR;

	playlist_print_changes_info(client, &g_playlist, version);
	return COMMAND_RETURN_OK;
}

command_return handle_plchangesposid(client *client, unsigned, char *argv[])
{
	unsigned version;
	if (!parse_uint_arg(client, &version, argv[1], "need a positive integer"))
		return COMMAND_RETURN_ERROR;

	playlist_print_changes_position(client, &g_playlist, version);
	return COMMAND_RETURN_OK;
}

command_return handle_playlistfind(client *client, unsigned argc, char *argv[])
{
	// The flag is the one difference from handle_playlistsearch: false prints through
	// playlist_print_find, true through playlist_print_search.
	return print_locate(client, argc, argv, false);
}

command_return handle_playlistsearch(client *client, unsigned argc, char *argv[])
{
	return print_locate(client, argc, argv, true);
}

command_return handle_currentsong(client *client, unsigned, char *[])
{
	// Nothing is checked afterwards, so the command succeeds whether or not there is a current
	// song.
	playlist_print_current(client, &g_playlist);
	return COMMAND_RETURN_OK;
}

} // namespace qlx
