// queue.cpp — the play queue: ids, play order, versions, edits and shuffles.
#define G_LOG_DOMAIN "queue"
#include "queue/queue.h"

#include "db/song.h"

#include <algorithm>
#include <utility>

namespace qlx {

namespace {

// Shared by every queue so that an id is not handed out again before the counter has
// gone through the whole range. Starts one before 0.
uint32_t queue_id_counter = UINT32_MAX;

// Steps the shared counter until it meets an unused slot, so a freed id is not normally reused at
// once. With max_length 10 the ids are 0 to 39. The range check also brings back a counter that a
// larger queue has driven past this queue's table.
unsigned queue_generate_id(const struct queue *queue)
{
	const uint32_t num_ids = queue->max_length * 4;

	// A free id always exists: at most max_length of the 4 × max_length are in use.
	do {
		++queue_id_counter;
		if (queue_id_counter >= num_ids)
			queue_id_counter = 0;
	} while (queue->idToPosition[queue_id_counter] != -1);

	return queue_id_counter;
}

// Draws uniformly from [begin, end); begin < end <= QUEUE_MAX_LENGTH.
unsigned queue_random(struct queue *queue, unsigned begin, unsigned end)
{
	return unsigned(g_rand_int_range(queue->rand.get(), gint32(begin), gint32(end)));
}

// Has to run after an entry lands in a new slot: it marks the change for clients and points the id
// at the new position. The queue's own version is not advanced, which is left to the caller.
void queue_stamp(struct queue *queue, unsigned position)
{
	queue_item &item = queue->items[position];
	item.version = queue->version;
	queue->idToPosition[item.id] = int32_t(position);
}

void queue_free_song(struct song *song)
{
	if (!song_in_database(song))
		song_free(song);
}

} // namespace

void queue_init(struct queue *queue, uint32_t max_length)
{
	assert(max_length > 0);
	if (max_length > QUEUE_MAX_LENGTH)
		g_error("max_playlist_length %u is too large (at most %u)", max_length,
		        QUEUE_MAX_LENGTH);

	queue->max_length = max_length;
	queue->length = 0;
	queue->version = 1;
	queue->items = std::make_unique<queue_item[]>(max_length);
	queue->order = std::make_unique<uint32_t[]>(max_length);
	queue->idToPosition = std::make_unique<int32_t[]>(size_t(max_length) * 4);
	// make_unique fills the table with zeros, and 0 would read as a valid position, so every slot
	// has to be set to -1.
	std::fill_n(queue->idToPosition.get(), size_t(max_length) * 4, -1);
	queue->repeat = false;
	queue->single = false;
	queue->consume = false;
	queue->random = false;
	queue->rand.reset(g_rand_new());
}

void queue_finish(struct queue *queue)
{
	// Clearing walks the items and the id table, so it must precede their release.
	queue_clear(queue);

	queue->items.reset();
	queue->order.reset();
	queue->idToPosition.reset();
	queue->rand.reset();
	// With a maximum of 0, queue_id_to_position returns -1 for any id before it touches the freed
	// table.
	queue->max_length = 0;
}

unsigned queue_position_to_order(const struct queue *queue, unsigned position)
{
	assert(position < queue->length);

	if (!queue->random)
		return position;

	// The order is a permutation of the positions, so exactly one index matches.
	for (unsigned i = 0; i < queue->length; ++i)
		if (queue->order[i] == position)
			return i;

	assert(false);
	return 0;
}

int queue_next_order(const struct queue *queue, unsigned order)
{
	assert(order < queue->length);

	// Single mode is decided first: the same index again with repeat, otherwise the end. Without
	// it, index 2 of 3 entries leads to 0 with repeat and to -1 without.
	if (queue->single)
		return queue->repeat ? int(order) : -1;

	if (order + 1 < queue->length)
		return int(order + 1);

	return queue->repeat ? 0 : -1;
}

void queue_increment_version(struct queue *queue)
{
	if (++queue->version < QUEUE_VERSION_WRAP)
		return;

	// Entries stamped 0 count as changed for every client version.
	for (unsigned i = 0; i < queue->length; ++i)
		queue->items[i].version = 0;

	queue->version = 1;
}

void queue_modify(struct queue *queue, unsigned order)
{
	assert(order < queue->length);

	// Stamping before the increment is what makes the change visible once. An entry stamped 7
	// leaves the queue at 8: a client that last saw 7 is told about it, one that saw 8 is not.
	queue->items[queue->order[order]].version = queue->version;
	queue_increment_version(queue);
}

void queue_modify_all(struct queue *queue)
{
	for (unsigned i = 0; i < queue->length; ++i)
		queue->items[i].version = queue->version;

	queue_increment_version(queue);
}

unsigned queue_append(struct queue *queue, struct song *song)
{
	assert(!queue_is_full(queue));

	const unsigned id = queue_generate_id(queue);
	const unsigned position = queue->length;

	queue->items[position] = queue_item{song, id, queue->version};
	// The new position equals the old length, so adding it at the end keeps the order a
	// permutation, in random mode too.
	queue->order[position] = position;
	queue->idToPosition[id] = int32_t(position);
	++queue->length;

	return id;
}

void queue_swap(struct queue *queue, unsigned position1, unsigned position2)
{
	assert(position1 < queue->length);
	assert(position2 < queue->length);

	// The ids travel with the songs, so both slots must be stamped afterwards to repair the id
	// table. In random mode the order still names the same positions, so the two songs also trade
	// places in the play order.
	std::swap(queue->items[position1], queue->items[position2]);
	queue_stamp(queue, position1);
	queue_stamp(queue, position2);
}

void queue_move_range(struct queue *queue, unsigned start, unsigned end, unsigned to)
{
	assert(start < end);
	assert(end <= queue->length);
	assert(to + (end - start) <= queue->length);

	if (to == start)
		return;

	const unsigned count = end - start;
	queue_item *items = queue->items.get();

	// A rotation of the stretch that the block passes over moves the block and that
	// stretch at once, in place: moving never allocates.
	unsigned low, high;
	// `to` is where the block starts once the move is done. Moving [1, 3) of A B C D E to 2
	// rotates B C D into D B C and gives A D B C E. Only [low, high) changed places, so only those
	// entries are stamped.
	if (to > start) {
		std::rotate(items + start, items + end, items + to + count);
		low = start;
		high = to + count;
	} else {
		std::rotate(items + to, items + start, items + end);
		low = to;
		high = end;
	}

	for (unsigned i = low; i < high; ++i)
		queue_stamp(queue, i);

	// Outside random mode the order is the identity and stays so, since it holds positions and not
	// songs.
	if (!queue->random)
		return;

	for (unsigned i = 0; i < queue->length; ++i) {
		uint32_t &value = queue->order[i];
		// Each value is mapped once, from its old position to its new one. For the move of [1, 3)
		// to 2, positions 1 and 2 become 2 and 3, and the passed-over 3 becomes 1.
		if (value >= start && value < end)
			value = value - start + to;
		else if (to > start && value >= end && value < to + count)
			value -= count;
		else if (to < start && value >= to && value < start)
			value += count;
	}
}

void queue_delete_range(struct queue *queue, unsigned start, unsigned end)
{
	assert(start < end);
	assert(end <= queue->length);

	const unsigned count = end - start;

	// Songs and ids are released first, because the shift below overwrites these slots.
	for (unsigned i = start; i < end; ++i) {
		queue_item &item = queue->items[i];
		queue_free_song(item.song);
		queue->idToPosition[item.id] = -1;
	}

	// The order still has the old number of entries and is filtered over that length further down.
	const unsigned length = queue->length;
	queue->length -= count;

	for (unsigned i = start; i < queue->length; ++i) {
		queue->items[i] = queue->items[i + count];
		queue_stamp(queue, i);
	}

	// The order loses the deleted positions and keeps the others in sequence.
	unsigned kept = 0;
	for (unsigned i = 0; i < length; ++i) {
		const uint32_t position = queue->order[i];
		if (position >= start && position < end)
			continue;
		// Deleting [1, 3) from the order 4, 1, 0, 3, 2 leaves 2, 0, 1: positions 1 and 2 drop out,
		// 3 and 4 move down by two. Writing in place works because `kept` never passes `i`.
		queue->order[kept++] = position >= end ? position - count : position;
	}
	assert(kept == queue->length);
}

void queue_delete(struct queue *queue, unsigned position)
{
	assert(position < queue->length);
	queue_delete_range(queue, position, position + 1);
}

void queue_clear(struct queue *queue)
{
	for (unsigned i = 0; i < queue->length; ++i) {
		queue_item &item = queue->items[i];
		queue_free_song(item.song);
		queue->idToPosition[item.id] = -1;
	}

	// The arrays stay allocated and the modes and version stay as they are. Old order values need
	// no reset, as each append writes its own slot.
	queue->length = 0;
}

void queue_shuffle_order(struct queue *queue)
{
	assert(queue->random);

	// A Fisher-Yates shuffle: slot n draws from itself and the slots after it, so settled slots
	// are not touched again. It permutes whatever order is there, with no need to reset it first.
	for (unsigned n = 0; n < queue->length; ++n)
		std::swap(queue->order[n], queue->order[queue_random(queue, n, queue->length)]);
}

void queue_shuffle_order_last(struct queue *queue, unsigned start, unsigned end)
{
	assert(start < end);
	assert(end <= queue->length);

	// The entry displaced by the draw goes to the last index; drawing end - 1 itself leaves the
	// order as it was.
	std::swap(queue->order[end - 1], queue->order[queue_random(queue, start, end)]);
}

void queue_shuffle_range(struct queue *queue, unsigned start, unsigned end)
{
	assert(start <= end);
	assert(end <= queue->length);

	// A draw of p itself still goes through queue_swap, so every entry in the range is stamped
	// even if it stays put. With start equal to end nothing is drawn.
	for (unsigned p = start; p < end; ++p)
		queue_swap(queue, p, queue_random(queue, p, end));
}

} // namespace qlx
