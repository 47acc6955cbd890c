// queue.h — the play queue: the ordered list of songs the daemon plays, with stable
// ids, a separate play order for random mode, and per-entry versions so that clients
// can fetch only what changed.
//
// Main thread only. It knows nothing of the player; the playlist controller owns the
// one queue of the daemon. Database songs are only pointed to; any other song (remote
// URI, local file outside the database) is owned by its entry and freed with it.
#pragma once
#include "core/free_with.h"

#include <glib.h>

#include <cassert>
#include <cstdint>
#include <memory>

namespace qlx {

struct song;

// Ids and positions must fit a signed 32-bit number, and the id table holds four
// slots per entry.
inline constexpr uint32_t QUEUE_MAX_LENGTH = INT32_MAX / 4;

// Versions wrap here: every entry is then stamped 0 and the queue's version is 1.
inline constexpr uint32_t QUEUE_VERSION_WRAP = 0x7FFFFFFF;

struct queue_item {
	struct song *song;
	uint32_t id;
	uint32_t version; // queue version of the entry's last change; 0 after a wrap
};

struct queue {
	uint32_t max_length = 0;
	uint32_t length = 0;
	uint32_t version = 1;

	// All arrays are allocated once, at queue_init, for max_length entries.
	std::unique_ptr<queue_item[]> items; // by position
	// order[n] is the position played n-th; the identity outside random mode.
	std::unique_ptr<uint32_t[]> order;
	// 4 × max_length slots, by id: the entry's position, or -1 for an unused id.
	std::unique_ptr<int32_t[]> idToPosition;

	bool repeat = false;
	bool single = false;
	bool consume = false; // acted on by the playlist controller only
	bool random = false;

	std::unique_ptr<GRand, free_with<g_rand_free>> rand; // every shuffle draws from it
};

// 0 < max_length <= QUEUE_MAX_LENGTH; a larger one is fatal.
void queue_init(struct queue *queue, uint32_t max_length);

// Clears the queue and frees its arrays and generator.
void queue_finish(struct queue *queue);

inline unsigned queue_length(const struct queue *queue)
{
	return queue->length;
}

inline bool queue_is_empty(const struct queue *queue)
{
	return queue->length == 0;
}

inline bool queue_is_full(const struct queue *queue)
{
	return queue->length >= queue->max_length;
}

inline bool queue_valid_order(const struct queue *queue, unsigned order)
{
	return order < queue->length;
}

inline struct song *queue_get(const struct queue *queue, unsigned position)
{
	assert(position < queue->length);
	return queue->items[position].song;
}

inline unsigned queue_position_to_id(const struct queue *queue, unsigned position)
{
	assert(position < queue->length);
	return queue->items[position].id;
}

// -1 for an id not in use.
inline int queue_id_to_position(const struct queue *queue, unsigned id)
{
	if (id >= queue->max_length * 4)
		return -1;

	assert(queue->idToPosition[id] >= -1);
	assert(queue->idToPosition[id] < (int)queue->length);

	return queue->idToPosition[id];
}

inline unsigned queue_order_to_position(const struct queue *queue, unsigned order)
{
	assert(order < queue->length);
	return queue->order[order];
}

// A linear search in random mode.
unsigned queue_position_to_order(const struct queue *queue, unsigned position);

// Whether a client that last saw `version` has to be told about the entry: the
// client's version is from before a wrap, the entry changed at or after it, or the
// entry was stamped 0 by a wrap.
inline bool queue_song_newer(const struct queue *queue, unsigned position, uint32_t version)
{
	assert(position < queue->length);
	const uint32_t item_version = queue->items[position].version;
	return version > queue->version || item_version >= version || item_version == 0;
}

// The order index played after `order`, or -1 at the end (single and repeat decide).
int queue_next_order(const struct queue *queue, unsigned order);

void queue_increment_version(struct queue *queue);

// Stamps the entry at `order` (its tag changed), then increments the version.
void queue_modify(struct queue *queue, unsigned order);
void queue_modify_all(struct queue *queue);

// Appends at the end of the list and of the order, stamped with the current version
// (which is not incremented); returns the new id. The queue must not be full. Takes
// ownership of a song outside the database.
unsigned queue_append(struct queue *queue, struct song *song);

// Exchanges two entries and stamps both; the order is not touched.
void queue_swap(struct queue *queue, unsigned position1, unsigned position2);

// Moves the entries [start, end) so that the block begins at position `to`; in random
// mode every order index keeps playing the same song.
void queue_move_range(struct queue *queue, unsigned start, unsigned end, unsigned to);

// Removes one entry from the list and from the order.
void queue_delete(struct queue *queue, unsigned position);

// Removes the entries [start, end) in one pass over the list and the order; the
// following entries are stamped as moved.
void queue_delete_range(struct queue *queue, unsigned start, unsigned end);

void queue_clear(struct queue *queue);

// Random mode only: a new uniformly shuffled order.
void queue_shuffle_order(struct queue *queue);

// Puts the order index end − 1 (a newly appended entry) at a random index of
// [start, end), which is the not-yet-played part of the order.
void queue_shuffle_order_last(struct queue *queue, unsigned start, unsigned end);

// Shuffles the list itself (not the order) in [start, end).
void queue_shuffle_range(struct queue *queue, unsigned start, unsigned end);

} // namespace qlx
