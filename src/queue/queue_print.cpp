// queue_print.cpp — queue entries as protocol lines.
#define G_LOG_DOMAIN "queue"
#include "queue/queue_print.h"

#include "core/free_with.h"
#include "db/song.h"
#include "db/song_print.h"
#include "protocol/client.h"
#include "queue/queue.h"

#include <cassert>

namespace qlx {

namespace {

// Sends one queue entry as a block: the song's own lines first, then its position and id. The
// position must be below queue_length; the callers see to that with their asserts or loop bounds.
void queue_print_song_info(client *client, const struct queue *queue, unsigned position)
{
	song_print_info(client, queue_get(queue, position));
	client_printf(client, "Pos: %u\nId: %u\n", position, queue_position_to_id(queue, position));
}

} // namespace

void queue_print_info(client *client, const struct queue *queue, unsigned start, unsigned end)
{
	// An empty range, with start equal to end, passes both asserts and prints nothing. The end may
	// equal the queue's length because the loop stops before it.
	assert(start <= end);
	assert(end <= queue_length(queue));

	for (unsigned i = start; i < end; ++i)
		queue_print_song_info(client, queue, i);
}

void queue_print_uris(client *client, const struct queue *queue, unsigned start, unsigned end)
{
	assert(start <= end);
	assert(end <= queue_length(queue));

	for (unsigned i = start; i < end; ++i) {
		// The URI string belongs to this scope and is freed after its line is printed.
		const unique_gchar uri(song_get_uri(queue_get(queue, i)));
		client_printf(client, "%i:%s\n", int(i), uri.get());
	}
}

void queue_print_changes_info(client *client, const struct queue *queue, uint32_t version)
{
	// The whole queue is scanned, since queue_song_newer judges one position at a time.
	for (unsigned i = 0; i < queue_length(queue); ++i)
		if (queue_song_newer(queue, i, version))
			queue_print_song_info(client, queue, i);
}

void queue_print_changes_position(client *client, const struct queue *queue, uint32_t version)
{
	for (unsigned i = 0; i < queue_length(queue); ++i)
		if (queue_song_newer(queue, i, version))
			client_printf(client, "cpos: %i\nId: %i\n", int(i),
			              int(queue_position_to_id(queue, i)));
}

} // namespace qlx
