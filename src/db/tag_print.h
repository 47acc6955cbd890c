// tag_print.h — tags as protocol lines to a client and as lines of the database file.
#pragma once
#include <cstdio>

namespace qlx {

struct client;
struct tag;

// "tagtype: %s\n" for every type that is stored, in table order.
void tag_print_types(client *client);
// "Time: %i\n" when the duration is known, then "%s: %s\n" per item.
void tag_print(client *client, const struct tag *tag);
// The same lines to a stdio stream.
void tag_save(FILE *file, const struct tag *tag);

} // namespace qlx
