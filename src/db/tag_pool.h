// tag_pool.h — the reference-counted pool that interns tag items, so equal items (same
// type, same text) are stored once however many tags hold them.
//
// The pool functions are called with tag_pool_lock held; only the tag module calls
// them. The lock is the innermost of the daemon: nothing else is taken while it is held.
#pragma once
#include <cstddef>
#include <mutex>

#include "db/tag.h"

namespace qlx {

// Guards the pool's chains and every slot's reference count.
extern std::mutex *tag_pool_lock;

// Once at start-up before any tag is made, and once at shutdown.
void tag_pool_init();
void tag_pool_deinit();

// An interned item with that type and those bytes, with one more reference.
tag_item *tag_pool_get_item(tag_type type, const char *value, size_t length);
// One more reference on `item`; the result is what the caller stores, a fresh copy
// when `item`'s count is already full.
tag_item *tag_pool_dup_item(tag_item *item);
// Drops one reference; the last one frees the item.
void tag_pool_put_item(tag_item *item);

// Diagnostics, taking the lock themselves: the number of live slots holding exactly this
// item, and an item's reference count.
unsigned tag_pool_count_slots(tag_type type, const char *value, size_t length);
unsigned tag_pool_item_ref(const tag_item *item);

} // namespace qlx
