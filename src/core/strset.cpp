// strset.cpp — set of borrowed strings: 16384 base slots, each with a chain of
// separately allocated slots for the strings that collide there.
#define G_LOG_DOMAIN "strset"
#include "core/strset.h"

#include <cassert>
#include <cstdint>
#include <string.h>

namespace qlx {

namespace {

constexpr unsigned NUM_SLOTS = 16384;

} // namespace

struct strset_slot {
	strset_slot *next;
	const char *value; // nullptr: an empty base slot
};

struct strset {
	unsigned size;
	strset_slot *current_slot; // iteration position; nullptr before the first strset_next
	unsigned next_slot;        // next base slot to scan
	strset_slot slots[NUM_SLOTS];
};

namespace {

// Bytes count as signed chars; clients see the resulting order, so it must not change.
unsigned calc_hash(const char *p)
{
	uint32_t hash = 5381;
	for (; *p != '\0'; ++p) {
		const int32_t byte = static_cast<signed char>(*p);
		hash = hash * 33 + static_cast<uint32_t>(byte);
	}
	return hash & (NUM_SLOTS - 1);
}

} // namespace

strset *strset_new()
{
	return new strset();
}

void strset_free(strset *set)
{
	for (strset_slot &base : set->slots) {
		strset_slot *slot = base.next;
		while (slot != nullptr) {
			strset_slot *next = slot->next;
			delete slot;
			slot = next;
		}
	}
	delete set;
}

void strset_add(strset *set, const char *value)
{
	strset_slot &base = set->slots[calc_hash(value)];

	if (base.value == nullptr) {
		assert(base.next == nullptr);
		base.value = value;
		++set->size;
		return;
	}

	for (const strset_slot *slot = &base; slot != nullptr; slot = slot->next)
		if (strcmp(slot->value, value) == 0)
			return;

	base.next = new strset_slot{base.next, value};
	++set->size;
}

unsigned strset_size(const strset *set)
{
	return set->size;
}

void strset_rewind(strset *set)
{
	set->current_slot = nullptr;
	set->next_slot = 0;
}

const char *strset_next(strset *set)
{
	if (set->current_slot != nullptr && set->current_slot->next != nullptr) {
		set->current_slot = set->current_slot->next;
		return set->current_slot->value;
	}

	while (set->next_slot < NUM_SLOTS) {
		strset_slot &slot = set->slots[set->next_slot++];
		if (slot.value != nullptr) {
			set->current_slot = &slot;
			return slot.value;
		}
	}
	return nullptr;
}

} // namespace qlx
