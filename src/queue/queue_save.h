// queue_save.h — the queue's lines in the state file. Main thread.
#pragma once
#include <cstdio>

namespace qlx {

struct queue;
struct song;

// Finds the database song with this URI; nullptr when there is none. The state-file
// reader passes the database's lookup (db_get_song).
using queue_song_lookup = struct song *(*)(const char *uri);

// "position:uri" per entry, in position order.
void queue_save(FILE *file, const struct queue *queue);

// Appends the song of one such line (without its newline): a database song, or a new
// remote song for a URI with a scheme that the database lacks. Returns the number
// before the colon; -1 when the queue is full, the line is malformed (a warning) or
// names a local song that is no longer in the database (silently).
int queue_load_song(struct queue *queue, const char *line, queue_song_lookup lookup);

} // namespace qlx
