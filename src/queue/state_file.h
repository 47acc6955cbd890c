// state_file.h — the file that lets the daemon resume where it stopped: software
// volume, output states, queue, position and modes. Read once at start-up, written
// every five minutes and at shutdown. Main thread.
#pragma once
#include <cstdio>

namespace qlx {

// Without a path nothing happens. Otherwise reads the file and starts the periodic
// save (even when reading failed).
void state_file_init(const char *path);
// Stops the timer and writes the file once more.
void state_file_finish();

// The steps the two above and the timer take; exposed for tests.
void state_file_read();
// False, after a warning, when the file could not be written; the old one then stays.
bool state_file_write();

// Every contributor's lines, into an open stream and back from one.
void state_file_save(FILE *fp);
void state_file_load(FILE *fp);

} // namespace qlx
