// queue_save.cpp — writing the queue into the state file and reading it back.
#define G_LOG_DOMAIN "queue"
#include "queue/queue_save.h"

#include "core/free_with.h"
#include "core/uri.h"
#include "db/song.h"
#include "queue/queue.h"

#include <glib.h>

#include <charconv>
#include <cstring>

namespace qlx {

void queue_save(FILE *file, const struct queue *queue)
{
	for (unsigned i = 0; i < queue_length(queue); ++i) {
		const unique_gchar uri(song_get_uri(queue_get(queue, i)));
		fprintf(file, "%i:%s\n", int(i), uri.get());
	}
}

int queue_load_song(struct queue *queue, const char *line, queue_song_lookup lookup)
{
	if (queue_is_full(queue))
		return -1;

	// Digits only: a sign, blanks or a missing number make the line malformed.
	int number = -1;
	const char *const line_end = line + strlen(line);
	const auto [colon, error] = std::from_chars(line, line_end, number);
	if (error != std::errc() || number < 0 || *colon != ':' || colon[1] == '\0') {
		g_warning("Malformed playlist line in state file");
		return -1;
	}

	const char *uri = colon + 1;
	struct song *song = lookup(uri);
	if (song == nullptr) {
		if (!uri_has_scheme(uri))
			return -1;

		song = song_remote_new(uri);
	}

	queue_append(queue, song);
	return number;
}

} // namespace qlx
