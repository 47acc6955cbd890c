// sticker_commands.cpp — "sticker" and its operations on songs.
#define G_LOG_DOMAIN "command"
#include "protocol/sticker_commands.h"

#include "db/database.h"
#include "db/song_print.h"
#include "db/song_sticker.h"
#include "protocol/command.h"

#include <cstring>

namespace qlx {

namespace {

// Runs the sticker command, whose words are the operation, the domain "song", a URI and then a
// sticker name and value where needed. A "find" searches a directory under the database lock, and
// find_print carries the client and the sticker name to the callback that prints each match. Other
// operations have their word count checked, look up one song and end in handle_song_sticker. The
// domain and URI are read before argc is tested, so the caller must supply at least four words.
struct find_print {
	struct client *client;
	const char *name;
};

// data must be the find_print of the running search. It lives on the stack of handle_sticker, so
// the pointer must not be kept after the search returns.
void print_found_named(song *song, const char *value, void *data)
{
	const auto *d = static_cast<const find_print *>(data);
	song_print_url(d->client, song);
	sticker_print_value(d->client, d->name, value);
}

command_return bad_request(client *client)
{
	command_error(client, ACK_ERROR_ARG, "bad request");
	return COMMAND_RETURN_ERROR;
}

// The operations on one song: "get", "list", "set" and "delete".
command_return handle_song_sticker(client *client, unsigned argc, char *argv[], const song *song)
{
	// song_request_fits must have passed first: argv[4] and argv[5] are read below without a
	// check, and an operation matching none of the names is treated as "delete".
	const char *op = argv[1];

	if (strcmp(op, "get") == 0) {
		const auto value = sticker_song_get_value(song, argv[4]);
		if (!value) {
			command_error(client, ACK_ERROR_NO_EXIST, "no such sticker");
			return COMMAND_RETURN_ERROR;
		}
		sticker_print_value(client, argv[4], value->c_str());
		return COMMAND_RETURN_OK;
	}

	if (strcmp(op, "list") == 0) {
		const auto sticker = sticker_song_get(song);
		if (sticker == nullptr) {
			command_error(client, ACK_ERROR_NO_EXIST, "no stickers found");
			return COMMAND_RETURN_ERROR;
		}
		sticker_print(client, *sticker);
		return COMMAND_RETURN_OK;
	}

	if (strcmp(op, "set") == 0) {
		if (!sticker_song_set_value(song, argv[4], argv[5])) {
			command_error(client, ACK_ERROR_SYSTEM, "failed to set sticker value");
			return COMMAND_RETURN_ERROR;
		}
		return COMMAND_RETURN_OK;
	}

	// "delete"
	const bool ok = argc == 4 ? sticker_song_delete(song)
	                          : sticker_song_delete_value(song, argv[4]);
	// Four words removed all stickers of the song, five only the one named in argv[4]. Both
	// failures get the same reply.
	if (!ok) {
		command_error(client, ACK_ERROR_SYSTEM, "no such sticker");
		return COMMAND_RETURN_ERROR;
	}
	return COMMAND_RETURN_OK;
}

// Which operations take how many words, the command name included.
bool song_request_fits(const char *op, unsigned argc)
{
	// "sticker get song URI NAME" is five words, so argc is 5. An unknown operation matches no
	// line and yields false.
	return (strcmp(op, "get") == 0 && argc == 5) || (strcmp(op, "list") == 0 && argc == 4) ||
	       (strcmp(op, "set") == 0 && argc == 6) ||
	       (strcmp(op, "delete") == 0 && (argc == 4 || argc == 5));
}

} // namespace

command_return handle_sticker(client *client, unsigned argc, char *argv[])
{
	if (!sticker_enabled()) {
		command_error(client, ACK_ERROR_UNKNOWN, "sticker database is disabled");
		return COMMAND_RETURN_ERROR;
	}

	if (strcmp(argv[2], "song") != 0) {
		command_error(client, ACK_ERROR_ARG, "unknown sticker domain");
		return COMMAND_RETURN_ERROR;
	}

	const char *op = argv[1];
	const char *uri = argv[3];

	// A "find" with another word count falls through to song_request_fits, which does not know it,
	// and ends as a bad request.
	if (strcmp(op, "find") == 0 && argc == 5) {
		// The songs found are printed while the tree is read.
		const auto lock = db_lock();
		directory *directory = db_get_directory(uri);
		if (directory == nullptr) {
			command_error(client, ACK_ERROR_NO_EXIST, "no such directory");
			return COMMAND_RETURN_ERROR;
		}

		// The lock taken above is held until this block returns, so it also covers the printing
		// done by the callback.
		find_print data{client, argv[4]};
		if (!sticker_song_find(directory, argv[4], print_found_named, &data)) {
			command_error(client, ACK_ERROR_SYSTEM, "failed to set search sticker database");
			return COMMAND_RETURN_ERROR;
		}
		return COMMAND_RETURN_OK;
	}

	if (!song_request_fits(op, argc))
		return bad_request(client);

	// The song stays valid without the lock: the update thread frees a removed song
	// only after the main thread has handled its removal.
	const song *song;
	{
		// The inner block drops the lock right after the lookup, so the sticker access and the
		// reply run without it.
		const auto lock = db_lock();
		song = db_get_song(uri);
	}
	if (song == nullptr) {
		command_error(client, ACK_ERROR_NO_EXIST, "no such song");
		return COMMAND_RETURN_ERROR;
	}

	return handle_song_sticker(client, argc, argv, song);
}

} // namespace qlx
