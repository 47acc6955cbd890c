// playlist_state.h — the playlist controller's block of the state file: play state,
// current song and position, modes, cross-fade and the queue. Main thread.
#pragma once
#include <cstdio>

namespace qlx {

struct playlist;

void playlist_state_save(FILE *fp, const struct playlist *playlist);

// Takes the "state: " line and reads the rest of the file; false for any other line.
// Resumes playing, paused or stopped at the saved song and second.
bool playlist_state_restore(const char *line, FILE *fp, struct playlist *playlist);

} // namespace qlx
