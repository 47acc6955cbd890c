// strset.h — set of borrowed strings in a fixed hash table; its iteration order is what
// clients see when distinct tag values are listed. Not thread-safe.
#pragma once

namespace qlx {

struct strset;

strset *strset_new();
void strset_free(strset *set); // frees the set, not the strings
void strset_add(strset *set, const char *value); // the string must outlive the set
unsigned strset_size(const strset *set);
void strset_rewind(strset *set);
const char *strset_next(strset *set); // nullptr at the end

} // namespace qlx
