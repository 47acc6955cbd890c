// database_commands.cpp — "lsinfo", "listall", "listallinfo", "find", "search", "count",
// "list", "stats", "update" and "rescan".
#define G_LOG_DOMAIN "command"
#include "protocol/database_commands.h"

#include "core/free_with.h"
#include "db/database.h"
#include "db/db_hooks.h"
#include "db/db_utils.h"
#include "db/locate.h"
#include "db/stats.h"
#include "db/tag.h"
#include "db/update.h"
#include "protocol/command.h"

#include <cstring>
#include <memory>

namespace qlx {

namespace {

using unique_locate_list = std::unique_ptr<locate_item_list, free_with<locate_item_list_free>>;

// Returns the error code itself, so a handler can answer and leave in one statement. The database
// walks signal a missing directory by a negative result, which the handlers turn into this answer.
command_return print_not_found(client *client)
{
	command_error(client, ACK_ERROR_NO_EXIST, "directory or file not found");
	return COMMAND_RETURN_ERROR;
}

// "find", "search" and "count": type/value pairs over the whole database.
command_return handle_criteria(client *client, unsigned argc, char *argv[],
                               int (*walk)(struct client *, const char *, const locate_item_list *))
{
	// argv + 1 skips the command name, so argc - 1 words remain: "find artist X" has argc 3 and
	// passes two words, one pair. The smart pointer frees the list on every return below.
	const unique_locate_list list(locate_item_list_parse(argv + 1, argc - 1));
	// An unparsable list and an empty one get the same answer, so the walk is not started without
	// a criterion.
	if (list == nullptr || list->length == 0) {
		command_error(client, ACK_ERROR_ARG, "incorrect arguments");
		return COMMAND_RETURN_ERROR;
	}

	// Only the sign counts here: a negative result becomes the "not found" answer, anything else
	// is success.
	if (walk(client, nullptr, list.get()) < 0)
		return print_not_found(client);
	return COMMAND_RETURN_OK;
}

// Does the work of "update" and "rescan", which differ only in the discard flag handed to
// update_enqueue. The path is checked before queueing, so a malformed one never becomes a job.
command_return handle_update_request(client *client, unsigned argc, char *argv[], bool discard)
{
	// argc includes the command name, so 2 means one parameter. Without it path stays null and the
	// check is skipped, as the validator would dereference it.
	const char *path = argc == 2 ? argv[1] : nullptr;
	if (path != nullptr && !check_database_uri(client, path))
		return COMMAND_RETURN_ERROR;

	// An id of 0 means the request was refused; any other value goes back to the client as the
	// job's number.
	const unsigned id = update_enqueue(path, discard);
	if (id == 0) {
		command_error(client, ACK_ERROR_UPDATE_ALREADY, "already updating");
		return COMMAND_RETURN_ERROR;
	}

	client_printf(client, "updating_db: %i\n", static_cast<int>(id));
	return COMMAND_RETURN_OK;
}

} // namespace

// Walks the path one component at a time. For "a/b" the first pass sees "a" and moves past the
// slash, the second sees "b", finds no further slash and accepts.
bool database_uri_is_valid(const char *uri)
{
	// The two spellings of the root must be accepted before the loop, which would reject both for
	// their empty components.
	if (*uri == '\0' || strcmp(uri, "/") == 0)
		return true;
	if (strchr(uri, '\n') != nullptr)
		return false;

	const char *p = uri;
	for (;;) {
		const char *slash = strchr(p, '/');
		const size_t length = slash != nullptr ? size_t(slash - p) : strlen(p);
		// The exact lengths matter: names such as ".hidden" or "..." pass, because only whole
		// components of one or two dots are refused. A leading, doubled or trailing slash shows up
		// as length 0; "a/" fails on its second pass.
		if (length == 0 || (length == 1 && p[0] == '.') ||
		    (length == 2 && p[0] == '.' && p[1] == '.'))
			return false;
		// Tested after the component check, so that the last component is examined too.
		if (slash == nullptr)
			return true;
		p = slash + 1;
	}
}

bool check_database_uri(client *client, const char *uri)
{
	if (database_uri_is_valid(uri))
		return true;

	command_error(client, ACK_ERROR_ARG,
	              "invalid path \"%s\": use a path relative to the music directory, "
	              "without \".\", \"..\" or empty components",
	              uri);
	return false;
}

command_return handle_lsinfo(client *client, unsigned argc, char *argv[])
{
	// A missing argument becomes the empty string, the root, which passes the validity check and
	// also selects the playlists at the end.
	const char *uri = argc == 2 ? argv[1] : "";

	{
		// The directory pointer refers to data in the database, so the lock has to last until
		// directory_print is done with it. The block releases it before the playlist hook runs.
		const auto lock = db_lock();
		// No name in the database has a "." or ".." or empty component.
		const directory *directory =
		        database_uri_is_valid(uri) ? db_get_directory(uri) : nullptr;
		if (directory == nullptr) {
			command_error(client, ACK_ERROR_NO_EXIST, "directory not found");
			return COMMAND_RETURN_ERROR;
		}
		directory_print(client, directory);
	}

	// Stored playlists belong to the root listing only, under either spelling of the root. The
	// hook may be unset, and then nothing is added.
	if (*uri == '\0' || strcmp(uri, "/") == 0)
		if (const auto fn = db_get_hooks().print_stored_playlists; fn != nullptr)
			fn(client);

	return COMMAND_RETURN_OK;
}

command_return handle_listall(client *client, unsigned argc, char *argv[])
{
	const char *uri = argc == 2 ? argv[1] : nullptr;
	// A null uri, meaning no argument, must skip the validator, which reads the first character at
	// once.
	if (uri != nullptr && !database_uri_is_valid(uri))
		return print_not_found(client);

	if (printAllIn(client, uri) < 0)
		return print_not_found(client);
	return COMMAND_RETURN_OK;
}

command_return handle_listallinfo(client *client, unsigned argc, char *argv[])
{
	const char *uri = argc == 2 ? argv[1] : nullptr;
	if (uri != nullptr && !database_uri_is_valid(uri))
		return print_not_found(client);

	if (printInfoForAllIn(client, uri) < 0)
		return print_not_found(client);
	return COMMAND_RETURN_OK;
}

command_return handle_find(client *client, unsigned argc, char *argv[])
{
	return handle_criteria(client, argc, argv, findSongsIn);
}

command_return handle_findadd(client *client, unsigned argc, char *argv[])
{
	const unique_locate_list list(locate_item_list_parse(argv + 1, argc - 1));
	if (list == nullptr || list->length == 0) {
		command_error(client, ACK_ERROR_ARG, "incorrect arguments");
		return COMMAND_RETURN_ERROR;
	}

	// The result carries two meanings: negative is a missing directory, anything else is a
	// playlist_result value, which print_playlist_result turns into the reply.
	const int ret = findAddIn(nullptr, list.get());
	if (ret < 0)
		return print_not_found(client);
	return print_playlist_result(client, playlist_result(ret));
}

command_return handle_search(client *client, unsigned argc, char *argv[])
{
	return handle_criteria(client, argc, argv, searchForSongsIn);
}

command_return handle_count(client *client, unsigned argc, char *argv[])
{
	return handle_criteria(client, argc, argv, searchStatsForSongsIn);
}

command_return handle_list(client *client, unsigned argc, char *argv[])
{
	// argv[1] is read without looking at argc, so the command table has to demand at least one
	// parameter.
	const int type = locate_parse_type(argv[1]);
	if (type < 0) {
		command_error(client, ACK_ERROR_ARG, "\"%s\" is not known", argv[1]);
		return COMMAND_RETURN_ERROR;
	}
	// The parser accepts "any" as a type, but it names no single tag whose values could be listed.
	if (type == LOCATE_ANY) {
		command_error(client, ACK_ERROR_ARG, "\"any\" is not a valid return tag type");
		return COMMAND_RETURN_ERROR;
	}

	unique_locate_list list;
	if (argc == 3) {
		// "list Album ARTIST": the albums of that artist.
		if (type != TAG_ITEM_ALBUM) {
			command_error(client, ACK_ERROR_ARG, "should be \"%s\" for 3 arguments",
			              tag_item_names[TAG_ITEM_ALBUM]);
			return COMMAND_RETURN_ERROR;
		}

		// The parser takes writable strings, hence the local array instead of a literal. "list
		// album X" is thus parsed like the pair "Artist" and "X".
		char artist[] = "Artist";
		char *criteria[] = {artist, argv[2]};
		list.reset(locate_item_list_parse(criteria, 2));
	} else {
		// Only a null list is refused here; unlike in handle_criteria, an empty one goes on to the
		// walk.
		list.reset(locate_item_list_parse(argv + 2, argc - 2));
		if (list == nullptr) {
			command_error(client, ACK_ERROR_ARG, "not able to parse args");
			return COMMAND_RETURN_ERROR;
		}
	}

	if (listAllUniqueTags(client, type, list.get()) < 0)
		return print_not_found(client);
	return COMMAND_RETURN_OK;
}

command_return handle_stats(client *client, unsigned, char *[])
{
	stats_print(client);
	return COMMAND_RETURN_OK;
}

command_return handle_update(client *client, unsigned argc, char *argv[])
{
	return handle_update_request(client, argc, argv, false);
}

command_return handle_rescan(client *client, unsigned argc, char *argv[])
{
	return handle_update_request(client, argc, argv, true);
}

} // namespace qlx
