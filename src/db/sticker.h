// sticker.h — name/value strings that clients attach to objects (songs), kept in an
// SQLite database. Without a database file the feature is disabled. Main thread only.
#pragma once
#include <glib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qlx {

struct client;

// The stickers of one object, by name.
struct sticker {
	std::map<std::string, std::string> table;
};

// Without a path: true, and disabled. Otherwise opens (creating when missing) the
// database, its table and its statements; false with an error ("sticker" domain, the
// SQLite result code) when that fails.
bool sticker_global_init(const char *path, GError **error_r);
void sticker_global_finish();

bool sticker_enabled();

// The calls below need an enabled database, a type and a URI. A statement that finds
// the database locked by another process waits for it about a second, then fails.

// None when there is no such sticker (or the name is empty).
std::optional<std::string> sticker_load_value(const char *type, const char *uri,
                                              const char *name);
// Replaces or adds; false for an empty name or a failure.
bool sticker_store_value(const char *type, const char *uri, const char *name, const char *value);
// All stickers of the object; true also when it had none.
bool sticker_delete(const char *type, const char *uri);
// True only when the sticker existed.
bool sticker_delete_value(const char *type, const char *uri, const char *name);
// None when the object has no sticker, or on failure.
std::unique_ptr<sticker> sticker_load(const char *type, const char *uri);

using sticker_find_fn = void (*)(const char *uri, const char *value, void *data);
// Every object of `type` whose URI starts with `base_uri` (nullptr: any) and that has
// the sticker `name`. SQLite's LIKE decides the prefix, which is case-insensitive and
// treats "%" and "_" as wildcards: callers that need an exact prefix filter again.
// True when every row was delivered.
bool sticker_find(const char *type, const char *base_uri, const char *name,
                  sticker_find_fn callback, void *data);

// "sticker: name=value".
void sticker_print_value(client *client, const char *name, const char *value);
void sticker_print(client *client, const sticker &sticker);

} // namespace qlx
