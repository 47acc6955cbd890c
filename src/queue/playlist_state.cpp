// playlist_state.cpp — writing the controller's state-file block and resuming from it.
#define G_LOG_DOMAIN "playlist"
#include "queue/playlist_state.h"

#include "core/free_with.h"
#include "db/database.h"
#include "player/player_control.h"
#include "queue/playlist.h"
#include "queue/queue_save.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qlx {

namespace {

// Writes playback state, modes, cross-fade and queue as text lines and rebuilds them from such
// lines. Restoring starts from a "state: " line the caller has already read, then runs to the end
// of the file. Repeat, single, consume and cross-fade are applied as their lines appear, while
// time, current song and random mode wait in locals because they need the loaded queue. load_queue
// reads from the same stream into the same line buffer, and the player is started last.
constexpr char PLAYLIST_STATE_FILE_STATE[] = "state: ";
constexpr char PLAYLIST_STATE_FILE_RANDOM[] = "random: ";
constexpr char PLAYLIST_STATE_FILE_REPEAT[] = "repeat: ";
constexpr char PLAYLIST_STATE_FILE_SINGLE[] = "single: ";
constexpr char PLAYLIST_STATE_FILE_CONSUME[] = "consume: ";
constexpr char PLAYLIST_STATE_FILE_CURRENT[] = "current: ";
constexpr char PLAYLIST_STATE_FILE_TIME[] = "time: ";
constexpr char PLAYLIST_STATE_FILE_CROSSFADE[] = "crossfade: ";
constexpr char PLAYLIST_STATE_FILE_PLAYLIST_BEGIN[] = "playlist_begin";
constexpr char PLAYLIST_STATE_FILE_PLAYLIST_END[] = "playlist_end";

constexpr char PLAYLIST_STATE_FILE_STATE_PLAY[] = "play";
constexpr char PLAYLIST_STATE_FILE_STATE_PAUSE[] = "pause";
constexpr char PLAYLIST_STATE_FILE_STATE_STOP[] = "stop";

// The text after `prefix`, or nullptr when the line does not start with it.
template <size_t N> const char *after(const char *line, const char (&prefix)[N])
{
	// N counts the terminating zero, so N - 1 characters are compared and skipped: "time: 42" with
	// "time: " yields "42". The result points into the line and lasts only until the next read
	// reuses the buffer.
	return strncmp(line, prefix, N - 1) == 0 ? line + N - 1 : nullptr;
}

// Flags pass through here as 0 or 1, and restoring compares them with the string "1".
void save_number(FILE *fp, const char *key, int value)
{
	fprintf(fp, "%s%i\n", key, value);
}

// One line without its trailing whitespace; false at the end of the file.
bool read_line(FILE *fp, char **line, size_t *capacity)
{
	// getline may reallocate the buffer and updates both pointer and capacity, which is why they
	// are passed by address.
	if (getline(line, capacity, fp) < 0)
		return false;
	// Without this the newline would stay on the value and exact comparisons such as the one with
	// "1" would fail.
	g_strchomp(*line);
	return true;
}

song *lookup_database_song(const char *uri)
{
	// The lock covers a single lookup and is released between the lines of the queue.
	const auto lock = db_lock();
	return db_get_song(uri);
}

// The lines up to "playlist_end" into the queue.
void load_queue(FILE *fp, struct playlist *playlist, char **line, size_t *capacity)
{
	// Only selects the warning when the file ends early; entries loaded up to then stay in the
	// queue.
	bool any = false;
	for (;;) {
		if (!read_line(fp, line, capacity)) {
			if (any)
				g_warning("'%s' not found in state file",
				          PLAYLIST_STATE_FILE_PLAYLIST_END);
			else
				g_warning("No playlist in state file");
			break;
		}
		any = true;
		if (g_str_has_prefix(*line, PLAYLIST_STATE_FILE_PLAYLIST_END))
			break;
		queue_load_song(&playlist->queue, *line, lookup_database_song);
	}
	// One increment serves the whole load, as queue_append stamps entries without advancing the
	// version.
	queue_increment_version(&playlist->queue);
}

} // namespace

void playlist_state_save(FILE *fp, const struct playlist *playlist)
{
	const struct queue *queue = &playlist->queue;

	fputs(PLAYLIST_STATE_FILE_STATE, fp);
	// While `playing` is set, `current` must be a valid order index, since this branch converts it
	// without the check made when stopped.
	if (playlist->playing) {
		fputs(getPlayerState() == PLAYER_STATE_PAUSE ? PLAYLIST_STATE_FILE_STATE_PAUSE
		                                             : PLAYLIST_STATE_FILE_STATE_PLAY,
		      fp);
		fputs("\n", fp);
		// `current` is an index into the play order, but the file gets the list position, which
		// does not depend on the shuffle. With the order 2, 0, 1 and `current` 0, the number
		// written is 2.
		save_number(fp, PLAYLIST_STATE_FILE_CURRENT,
		            int(queue_order_to_position(queue, unsigned(playlist->current))));
		save_number(fp, PLAYLIST_STATE_FILE_TIME, getPlayerElapsedTime());
	} else {
		fprintf(fp, "%s\n", PLAYLIST_STATE_FILE_STATE_STOP);
		if (playlist->current >= 0)
			save_number(fp, PLAYLIST_STATE_FILE_CURRENT,
			            int(queue_order_to_position(queue, unsigned(playlist->current))));
	}

	save_number(fp, PLAYLIST_STATE_FILE_RANDOM, queue->random);
	save_number(fp, PLAYLIST_STATE_FILE_REPEAT, queue->repeat);
	save_number(fp, PLAYLIST_STATE_FILE_SINGLE, queue->single);
	save_number(fp, PLAYLIST_STATE_FILE_CONSUME, queue->consume);
	// The cast drops the fraction, so 2.7 comes back as 2.
	save_number(fp, PLAYLIST_STATE_FILE_CROSSFADE, int(getPlayerCrossFade()));
	fprintf(fp, "%s\n", PLAYLIST_STATE_FILE_PLAYLIST_BEGIN);
	queue_save(fp, queue);
	fprintf(fp, "%s\n", PLAYLIST_STATE_FILE_PLAYLIST_END);
}

bool playlist_state_restore(const char *line, FILE *fp, struct playlist *playlist)
{
	const char *state = after(line, PLAYLIST_STATE_FILE_STATE);
	if (state == nullptr)
		return false;

	// A state word other than "play" or "pause" resumes as stopped.
	player_state resume = PLAYER_STATE_STOP;
	if (strcmp(state, PLAYLIST_STATE_FILE_STATE_PLAY) == 0)
		resume = PLAYER_STATE_PLAY;
	else if (strcmp(state, PLAYLIST_STATE_FILE_STATE_PAUSE) == 0)
		resume = PLAYER_STATE_PAUSE;

	// These values hold when a line is absent, as the time line is after saving while stopped: no
	// seek, the first position, and random mode off.
	int seek_time = 0;
	int current = -1;
	bool random = false;

	char *buffer = nullptr;
	size_t capacity = 0;
	// Lines that match no key are skipped. `value` points into `buffer`, so each branch converts
	// it before the next read.
	while (read_line(fp, &buffer, &capacity)) {
		const char *value;
		if ((value = after(buffer, PLAYLIST_STATE_FILE_TIME)) != nullptr)
			seek_time = atoi(value);
		else if ((value = after(buffer, PLAYLIST_STATE_FILE_REPEAT)) != nullptr)
			playlist_set_repeat(playlist, strcmp(value, "1") == 0);
		else if ((value = after(buffer, PLAYLIST_STATE_FILE_SINGLE)) != nullptr)
			playlist_set_single(playlist, strcmp(value, "1") == 0);
		else if ((value = after(buffer, PLAYLIST_STATE_FILE_CONSUME)) != nullptr)
			playlist_set_consume(playlist, strcmp(value, "1") == 0);
		else if ((value = after(buffer, PLAYLIST_STATE_FILE_CROSSFADE)) != nullptr)
			setPlayerCrossFade(float(atoi(value)));
		else if ((value = after(buffer, PLAYLIST_STATE_FILE_RANDOM)) != nullptr)
			random = strcmp(value, "1") == 0;
		else if ((value = after(buffer, PLAYLIST_STATE_FILE_CURRENT)) != nullptr)
			current = atoi(value);
		else if (strcmp(buffer, PLAYLIST_STATE_FILE_PLAYLIST_BEGIN) == 0)
			load_queue(fp, playlist, &buffer, &capacity);
	}
	// getline allocates with malloc, hence free and not a GLib call.
	free(buffer);

	// Random mode shuffles what is loaded, so it comes after the queue.
	playlist_set_random(playlist, random);

	const unsigned length = queue_length(&playlist->queue);
	// With no entries there is no position to convert or play; the modes have been applied by now.
	if (length == 0)
		return true;

	// A missing, negative or too large position falls back to 0: with 5 entries, a saved 7 starts
	// at the first one.
	const unsigned position = current >= 0 && unsigned(current) < length ? current : 0;

	if (resume == PLAYER_STATE_STOP) {
		// Stopped only marks the song and leaves the player alone. The conversion has to follow
		// playlist_set_random, because the order index of a position depends on the shuffle.
		playlist->current = int32_t(queue_position_to_order(&playlist->queue, position));
		return true;
	}

	if (resume == PLAYER_STATE_PAUSE && seek_time > 0) {
		// Paused before the seek: a player left playing after it hands the outputs
		// up to a second and a half of the song ahead and reports that as the
		// position, and the next save would move the user on by as much.
		playlist_play(playlist, int(position));
		playerPause();
		playlist_seek_song(playlist, position, float(seek_time));
		return true;
	}

	if (seek_time > 0)
		playlist_seek_song(playlist, position, float(seek_time));
	else
		playlist_play(playlist, int(position));

	// A pause gets here only without a positive seek time; the other case has returned above.
	if (resume == PLAYER_STATE_PAUSE)
		playerPause();
	return true;
}

} // namespace qlx
