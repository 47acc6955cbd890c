// tag_pool.cpp — hash table of packed, reference-counted item slots.
#define G_LOG_DOMAIN "tag"
#include "db/tag_pool.h"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace qlx {

std::mutex *tag_pool_lock = nullptr;

namespace {

// 4096 buckets to start with; a large database holds hundreds of thousands of
// distinct items, so the table doubles whenever it holds more slots than buckets, and
// chains stay short however large the collection grows.
constexpr unsigned INITIAL_BUCKETS = 4096;
constexpr unsigned REF_MAX = 0xff;

// Chain pointer, 8-bit count and item back to back: a 100 000-song database holds
// many slots, and alignment padding would cost more than the item text of most.
struct __attribute__((packed)) tag_pool_slot {
	tag_pool_slot *next;
	uint8_t ref;
	tag_item item;
};

// Kept for the life of the process, like the slots that may outlive tag_pool_deinit.
tag_pool_slot **buckets = nullptr;
size_t num_buckets = 0; // a power of two
size_t num_slots = 0;

// The slot each type was last looked up or made in: songs of one album follow each
// other, and their artist, album, genre and date are the same items again.
tag_pool_slot *recent[TAG_NUM_OF_ITEM_TYPES];

uint32_t calc_hash_n(tag_type type, const char *p, size_t length)
{
	uint32_t hash = 5381;
	for (size_t i = 0; i < length; ++i)
		hash = hash * 33 + static_cast<uint32_t>(static_cast<int8_t>(p[i]));
	return hash ^ type;
}

tag_pool_slot *&bucket_for(tag_type type, const char *value, size_t length)
{
	if (buckets == nullptr) {
		num_buckets = INITIAL_BUCKETS;
		buckets = g_new0(tag_pool_slot *, num_buckets);
	}
	return buckets[calc_hash_n(type, value, length) & (num_buckets - 1)];
}

void grow_buckets()
{
	tag_pool_slot **old = buckets;
	const size_t old_count = num_buckets;
	num_buckets = old_count * 2;
	buckets = g_new0(tag_pool_slot *, num_buckets);

	for (size_t i = 0; i < old_count; ++i) {
		for (tag_pool_slot *slot = old[i]; slot != nullptr;) {
			tag_pool_slot *next = slot->next;
			tag_pool_slot *&head = bucket_for(slot->item.type, slot->item.value,
			                                  strlen(slot->item.value));
			slot->next = head;
			head = slot;
			slot = next;
		}
	}
	g_free(old);
}

tag_pool_slot *slot_of(const tag_item *item)
{
	return reinterpret_cast<tag_pool_slot *>(const_cast<char *>(
	        reinterpret_cast<const char *>(item) - offsetof(tag_pool_slot, item)));
}

// Most slots of a chain differ in their first byte: compared byte by byte, never
// reading past a shorter slot's NUL.
bool slot_matches(const tag_pool_slot *slot, tag_type type, const char *value, size_t length)
{
	if (slot->item.type != type)
		return false;

	const char *text = slot->item.value;
	for (size_t i = 0; i < length; ++i)
		if (text[i] != value[i] || text[i] == '\0')
			return false;
	return text[length] == '\0';
}

tag_pool_slot *slot_alloc(tag_pool_slot *next, tag_type type, const char *value, size_t length)
{
	auto *slot = static_cast<tag_pool_slot *>(g_malloc(sizeof(tag_pool_slot) + length + 1));
	slot->next = next;
	slot->ref = 1;
	slot->item.type = type;
	memcpy(slot->item.value, value, length);
	slot->item.value[length] = 0;
	++num_slots;
	return slot;
}

// After a slot was linked in: the table grows once it holds more slots than buckets.
tag_item *linked(tag_pool_slot *slot)
{
	if (num_slots > num_buckets)
		grow_buckets();
	return &slot->item;
}

} // namespace

void tag_pool_init()
{
	g_assert(tag_pool_lock == nullptr);
	tag_pool_lock = new std::mutex;
}

void tag_pool_deinit()
{
	g_assert(tag_pool_lock != nullptr);
	delete tag_pool_lock;
	tag_pool_lock = nullptr;
}

tag_item *tag_pool_get_item(tag_type type, const char *value, size_t length)
{
	if (tag_pool_slot *slot = recent[type];
	    slot != nullptr && slot->ref < REF_MAX && slot_matches(slot, type, value, length)) {
		++slot->ref;
		return &slot->item;
	}

	tag_pool_slot *&head = bucket_for(type, value, length);

	for (tag_pool_slot *slot = head; slot != nullptr; slot = slot->next) {
		if (slot->ref < REF_MAX && slot_matches(slot, type, value, length)) {
			++slot->ref;
			recent[type] = slot;
			return &slot->item;
		}
	}

	head = slot_alloc(head, type, value, length);
	recent[type] = head;
	return linked(head);
}

tag_item *tag_pool_dup_item(tag_item *item)
{
	tag_pool_slot *slot = slot_of(item);

	g_assert(slot->ref > 0);

	if (slot->ref < REF_MAX) {
		++slot->ref;
		return item;
	}

	// The count is full: a second copy, rather than a wider count in every slot.
	const size_t length = strlen(item->value);
	tag_pool_slot *&head = bucket_for(item->type, item->value, length);
	head = slot_alloc(head, item->type, item->value, length);
	return linked(head);
}

void tag_pool_put_item(tag_item *item)
{
	tag_pool_slot *slot = slot_of(item);

	g_assert(slot->ref > 0);
	if (--slot->ref > 0)
		return;

	// Slots are packed: unlink through the previous slot rather than through a pointer
	// to a chain field.
	tag_pool_slot *&head = bucket_for(item->type, item->value, strlen(item->value));
	if (head == slot) {
		head = slot->next;
	} else {
		tag_pool_slot *prev = head;
		while (prev != nullptr && prev->next != slot)
			prev = prev->next;
		g_assert(prev != nullptr);
		prev->next = slot->next;
	}

	if (recent[item->type] == slot)
		recent[item->type] = nullptr;
	--num_slots;
	g_free(slot);
}

unsigned tag_pool_count_slots(tag_type type, const char *value, size_t length)
{
	const std::lock_guard lock(*tag_pool_lock);
	unsigned n = 0;
	for (const tag_pool_slot *slot = bucket_for(type, value, length); slot != nullptr;
	     slot = slot->next)
		if (slot_matches(slot, type, value, length))
			++n;
	return n;
}

unsigned tag_pool_item_ref(const tag_item *item)
{
	const std::lock_guard lock(*tag_pool_lock);
	return slot_of(item)->ref;
}

} // namespace qlx
