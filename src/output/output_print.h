// output_print.h — the "outputs" listing. Main thread.
#pragma once

namespace qlx {

struct client;

void printAudioDevices(client *client);

} // namespace qlx
