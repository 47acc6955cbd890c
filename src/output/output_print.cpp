// output_print.cpp — lists the outputs to a client.
#define G_LOG_DOMAIN "output"
#include "output/output_print.h"

#include "output/output_all.h"
#include "output/output_internal.h"
#include "protocol/client.h"

namespace qlx {

// Sends three lines per output, with the array index as the id, so an id means something only
// while the array order stays the same.
void printAudioDevices(client *client)
{
	for (unsigned i = 0; i < audio_output_count(); ++i) {
		const audio_output *ao = audio_output_get(i);
		client_printf(client, "outputid: %i\noutputname: %s\noutputenabled: %i\n", int(i),
		              ao->name.c_str(), ao->enabled ? 1 : 0);
	}
}

} // namespace qlx
