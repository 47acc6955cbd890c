// player_commands.cpp — playback control, play modes, cross-fade, volume and "status".
#define G_LOG_DOMAIN "command"
#include "protocol/player_commands.h"

#include "db/update.h"
#include "mixer/volume.h"
#include "player/player_control.h"
#include "protocol/command.h"
#include "queue/playlist.h"
#include "queue/playlist_internal.h"

#include <cerrno>
#include <cstdlib>

namespace qlx {

namespace {

// "0" or "1" and nothing else.
bool parse_boolean(client *client, bool *value_r, const char *s)
{
	char *end;
	// strtol reports overflow through errno and leaves it alone on success, so an old error must
	// be cleared first.
	errno = 0;
	const long value = strtol(s, &end, 10);
	// end == s catches text with no digits, and *end catches trailing characters, so "1x" is
	// refused. "01" passes, since only the parsed number is compared.
	if (end == s || *end != '\0' || errno != 0 || (value != 0 && value != 1)) {
		command_error(client, ACK_ERROR_ARG, "Boolean (0/1) expected: %s", s);
		return false;
	}

	*value_r = value != 0;
	return true;
}

// The modes' parameter: an integer that must be 0 or 1.
bool parse_mode(client *client, bool *value_r, const char *s)
{
	int value;
	if (!parse_int_arg(client, &value, s, "need an integer"))
		return false;

	// Reached only with a proper integer, so the message can print the number itself: "2" is
	// answered with "2" is not 0 or 1.
	if (value != 0 && value != 1) {
		command_error(client, ACK_ERROR_ARG, "\"%i\" is not 0 or 1", value);
		return false;
	}

	*value_r = value != 0;
	return true;
}

// Stop leaves the switch and shares the final return, so a value outside the three enumerators
// also reads as "stop".
const char *state_name(player_state state)
{
	switch (state) {
	case PLAYER_STATE_STOP:
		break;
	case PLAYER_STATE_PAUSE:
		return "pause";
	case PLAYER_STATE_PLAY:
		return "play";
	}
	return "stop";
}

} // namespace

command_return handle_play(client *client, unsigned argc, char *argv[])
{
	// -1 stands for "no position given" and is passed to playlist_play as it is.
	int position = -1;
	if (argc == 2 && !parse_int_arg(client, &position, argv[1], "need a positive integer"))
		return COMMAND_RETURN_ERROR;

	return print_playlist_result(client, playlist_play(&g_playlist, position));
}

command_return handle_playid(client *client, unsigned argc, char *argv[])
{
	// As in handle_play, -1 means the parameter was left out, here for a song id.
	int id = -1;
	if (argc == 2 && !parse_int_arg(client, &id, argv[1], "need a positive integer"))
		return COMMAND_RETURN_ERROR;

	return print_playlist_result(client, playlist_play_id(&g_playlist, id));
}

command_return handle_stop(client *, unsigned, char *[])
{
	playlist_stop(&g_playlist);
	return COMMAND_RETURN_OK;
}

command_return handle_pause(client *client, unsigned argc, char *argv[])
{
	// With a parameter the client names the state it wants; the plain command goes to playerPause,
	// which is told no state.
	if (argc == 2) {
		bool pause;
		if (!parse_boolean(client, &pause, argv[1]))
			return COMMAND_RETURN_ERROR;
		playerSetPause(pause);
		return COMMAND_RETURN_OK;
	}

	playerPause();
	return COMMAND_RETURN_OK;
}

command_return handle_next(client *, unsigned, char *[])
{
	// "next" always advances, single mode or not.
	const bool single = g_playlist.queue.single;
	// The field is written directly, not through playlist_set_single, because the change lasts
	// only for the one skip below.
	g_playlist.queue.single = false;

	playlist_next(&g_playlist);

	// Restored before the re-queue below, so that the queued song is worked out under the mode the
	// client chose.
	g_playlist.queue.single = single;

	// With consume, the skip re-queued while single mode was off; the song after
	// the new one must not play on by itself.
	if (single)
		playlist_update_queued_song(&g_playlist, playlist_get_queued_song(&g_playlist));
	return COMMAND_RETURN_OK;
}

command_return handle_previous(client *, unsigned, char *[])
{
	playlist_previous(&g_playlist);
	return COMMAND_RETURN_OK;
}

command_return handle_seek(client *client, unsigned, char *argv[])
{
	int position, seconds;
	// The || stops at the first bad word, so the client gets one error and neither variable is
	// read unless both were parsed.
	if (!parse_int_arg(client, &position, argv[1], "\"%s\" is not a integer", argv[1]) ||
	    !parse_int_arg(client, &seconds, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;

	// No range check is made here. A negative position wraps in the cast, -1 becoming UINT_MAX,
	// and the result of the playlist call decides the reply.
	return print_playlist_result(
	        client, playlist_seek_song(&g_playlist, unsigned(position), float(seconds)));
}

command_return handle_seekid(client *client, unsigned, char *argv[])
{
	int id, seconds;
	if (!parse_int_arg(client, &id, argv[1], "\"%s\" is not a integer", argv[1]) ||
	    !parse_int_arg(client, &seconds, argv[2], "\"%s\" is not a integer", argv[2]))
		return COMMAND_RETURN_ERROR;

	// The id is cast like the position in handle_seek, so a negative one also reaches the playlist
	// as a very large number.
	return print_playlist_result(
	        client, playlist_seek_song_id(&g_playlist, unsigned(id), float(seconds)));
}

command_return handle_clearerror(client *, unsigned, char *[])
{
	clearPlayerError();
	return COMMAND_RETURN_OK;
}

command_return handle_repeat(client *client, unsigned, char *argv[])
{
	bool value;
	// The four mode handlers share parse_mode and differ in the setter they call. A bad parameter
	// returns before the mode is touched.
	if (!parse_mode(client, &value, argv[1]))
		return COMMAND_RETURN_ERROR;

	playlist_set_repeat(&g_playlist, value);
	return COMMAND_RETURN_OK;
}

command_return handle_random(client *client, unsigned, char *argv[])
{
	bool value;
	if (!parse_mode(client, &value, argv[1]))
		return COMMAND_RETURN_ERROR;

	playlist_set_random(&g_playlist, value);
	return COMMAND_RETURN_OK;
}

command_return handle_single(client *client, unsigned, char *argv[])
{
	bool value;
	if (!parse_mode(client, &value, argv[1]))
		return COMMAND_RETURN_ERROR;

	playlist_set_single(&g_playlist, value);
	return COMMAND_RETURN_OK;
}

command_return handle_consume(client *client, unsigned, char *argv[])
{
	bool value;
	if (!parse_mode(client, &value, argv[1]))
		return COMMAND_RETURN_ERROR;

	playlist_set_consume(&g_playlist, value);
	return COMMAND_RETURN_OK;
}

command_return handle_crossfade(client *client, unsigned, char *argv[])
{
	unsigned seconds;
	// The client can set whole seconds only, although the player takes a float; handle_status
	// rounds the value back to an integer.
	if (!parse_unsigned_arg(client, &seconds, argv[1]))
		return COMMAND_RETURN_ERROR;

	setPlayerCrossFade(float(seconds));
	return COMMAND_RETURN_OK;
}

command_return handle_setvol(client *client, unsigned, char *argv[])
{
	int level;
	if (!parse_int_arg(client, &level, argv[1], "need an integer"))
		return COMMAND_RETURN_ERROR;

	// Both ends are allowed. The test must run while level is still signed, because the cast below
	// would turn -1 into a huge volume.
	if (level < 0 || level > 100) {
		command_error(client, ACK_ERROR_ARG, "Invalid volume value");
		return COMMAND_RETURN_ERROR;
	}

	// The value is valid by now, so a failure here is reported as a system error and not as a bad
	// argument.
	if (!volume_level_change(unsigned(level))) {
		command_error(client, ACK_ERROR_SYSTEM, "problems setting volume");
		return COMMAND_RETURN_ERROR;
	}
	return COMMAND_RETURN_OK;
}

command_return handle_status(client *client, unsigned, char *[])
{
	// The state is read once, so the "state" line and the test for the timing lines below agree
	// even if the player changes in between.
	const player_state state = getPlayerState();

	// These lines are printed in every state. The casts match the arguments to their printf
	// conversions, and adding 0.5 before truncation rounds the cross-fade: 2.6 becomes 3.1 and
	// prints as 3.
	client_printf(client,
	              "volume: %i\n"
	              "repeat: %i\n"
	              "random: %i\n"
	              "single: %i\n"
	              "consume: %i\n"
	              "playlist: %li\n"
	              "playlistlength: %i\n"
	              "xfade: %i\n"
	              "state: %s\n",
	              volume_level_get(), int(playlist_get_repeat(&g_playlist)),
	              int(playlist_get_random(&g_playlist)), int(playlist_get_single(&g_playlist)),
	              int(playlist_get_consume(&g_playlist)),
	              long(playlist_get_version(&g_playlist)),
	              int(playlist_get_length(&g_playlist)), int(getPlayerCrossFade() + 0.5),
	              state_name(state));

	// A negative result means there is no current song, so it is tested before the cast to
	// unsigned. The player state plays no part, and a stopped player can still report a song.
	const int song = playlist_get_current_song(&g_playlist);
	if (song >= 0)
		client_printf(client, "song: %i\nsongid: %u\n", song,
		              playlist_get_song_id(&g_playlist, unsigned(song)));

	if (state != PLAYER_STATE_STOP) {
		const audio_format format = getPlayerAudioFormat();
		// "time" gives elapsed and total as integers, while "elapsed" reads the atomic counter
		// directly to print three decimals.
		client_printf(client,
		              "time: %i:%i\n"
		              "elapsed: %1.3f\n"
		              "bitrate: %li\n"
		              "audio: %u:%u:%u\n",
		              getPlayerElapsedTime(), getPlayerTotalTime(),
		              double(pc.elapsed_time.load()), long(getPlayerBitRate()),
		              unsigned(format.sample_rate), unsigned(format.bits),
		              unsigned(format.channels));
	}

	// Zero means no update is running; any other value is the job number to print.
	if (const unsigned job = isUpdatingDB(); job != 0)
		client_printf(client, "updating_db: %i\n", int(job));

	// Both tests are needed: an error code may come without a text, and a null pointer must not
	// reach %s.
	if (getPlayerError() != PLAYER_ERROR_NONE)
		if (const char *message = getPlayerErrorStr(); message != nullptr)
			client_printf(client, "error: %s\n", message);

	// Negative means nothing follows, and then both lines are left out instead of printing a
	// placeholder.
	const int next = playlist_get_next_song(&g_playlist);
	if (next >= 0)
		client_printf(client, "nextsong: %i\nnextsongid: %u\n", next,
		              playlist_get_song_id(&g_playlist, unsigned(next)));

	return COMMAND_RETURN_OK;
}

} // namespace qlx
