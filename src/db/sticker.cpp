// sticker.cpp — the sticker table and its prepared statements.
#define G_LOG_DOMAIN "sticker"
#include "db/sticker.h"

#include "core/free_with.h"
#include "core/idle.h"
#include "protocol/client.h"

#include <sqlite3.h>

#include <array>
#include <cassert>
#include <cstring>
#include <initializer_list>

namespace qlx {

namespace {

// Stores, finds and deletes stickers through one SQLite connection and one prepared statement for
// each kind of query. The public functions choose a statement by its sticker_sql value and pass
// its texts to sticker_run, for changes, or sticker_query, for rows; both bind through
// sticker_prepare and advance through sticker_step. sticker_global_init must have succeeded with a
// path before the load, store, delete and find calls, which assert it.
enum sticker_sql {
	STICKER_SQL_GET,
	STICKER_SQL_LIST,
	STICKER_SQL_UPDATE,
	STICKER_SQL_INSERT,
	STICKER_SQL_DELETE,
	STICKER_SQL_DELETE_VALUE,
	STICKER_SQL_FIND,
	STICKER_SQL_COUNT,
};

// Indexed by sticker_sql, so the order must follow the enum. Arguments are bound in the order of
// the question marks, which is why callers pass the value first for the UPDATE and last for the
// INSERT.
constexpr const char *sticker_sql_text[STICKER_SQL_COUNT] = {
        "SELECT value FROM sticker WHERE type=? AND uri=? AND name=?",
        "SELECT name,value FROM sticker WHERE type=? AND uri=?",
        "UPDATE sticker SET value=? WHERE type=? AND uri=? AND name=?",
        "INSERT INTO sticker(type,uri,name,value) VALUES(?, ?, ?, ?)",
        "DELETE FROM sticker WHERE type=? AND uri=?",
        "DELETE FROM sticker WHERE type=? AND uri=? AND name=?",
        "SELECT uri,value FROM sticker WHERE type=? AND uri LIKE (? || '%') AND name=?",
};

// The unique index allows one value per type, uri and name, so a lookup or update by all three
// touches at most one row.
constexpr char sticker_sql_create[] =
        "CREATE TABLE IF NOT EXISTS sticker("
        "  type VARCHAR NOT NULL, "
        "  uri VARCHAR NOT NULL, "
        "  name VARCHAR NOT NULL, "
        "  value VARCHAR NOT NULL"
        ");"
        "CREATE UNIQUE INDEX IF NOT EXISTS sticker_value ON sticker(type, uri, name);";

// Another process holding the database's lock is waited for this long; waiting without
// end would freeze the main thread and with it every client.
constexpr int STICKER_BUSY_TIMEOUT_MS = 1000;

using unique_sqlite = std::unique_ptr<sqlite3, free_with<sqlite3_close>>;
using unique_stmt = std::unique_ptr<sqlite3_stmt, free_with<sqlite3_finalize>>;

unique_sqlite sticker_db;
// Declared after the connection so that at exit the statements are destroyed first: sqlite3_close
// refuses a connection that still has some.
std::array<unique_stmt, STICKER_SQL_COUNT> sticker_stmt;

GQuark sticker_quark()
{
	return g_quark_from_static_string("sticker");
}

// A statement reset and bound to the texts; nullptr after a warning.
sqlite3_stmt *sticker_prepare(sticker_sql sql, std::initializer_list<const char *> args)
{
	sqlite3_stmt *stmt = sticker_stmt[sql].get();
	// A statement still in the middle of a run refuses new bindings, so the reset comes first.
	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);

	int i = 1;
	for (const char *arg : args) {
		// SQLITE_STATIC makes SQLite keep the pointer instead of a copy: the texts must live until
		// the bindings are cleared after the run. Parameters are numbered from 1.
		if (sqlite3_bind_text(stmt, i++, arg, -1, SQLITE_STATIC) != SQLITE_OK) {
			g_warning("sqlite3_bind_text() failed: %s", sqlite3_errmsg(sticker_db.get()));
			return nullptr;
		}
	}
	return stmt;
}

// One step: SQLITE_ROW or SQLITE_DONE, else -1 after a warning. A locked database was
// already waited for by SQLite's busy handler.
int sticker_step(sqlite3_stmt *stmt)
{
	const int ret = sqlite3_step(stmt);
	if (ret == SQLITE_ROW || ret == SQLITE_DONE)
		return ret;

	g_warning("sqlite3_step() failed: %s", sqlite3_errmsg(sticker_db.get()));
	return -1;
}

// Runs a statement that returns no rows; the number of rows changed, or -1.
int sticker_run(sticker_sql sql, std::initializer_list<const char *> args)
{
	sqlite3_stmt *stmt = sticker_prepare(sql, args);
	if (stmt == nullptr)
		return -1;

	const int ret = sticker_step(stmt);
	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);
	if (ret != SQLITE_DONE)
		return -1;

	// Reached only when the statement ran to its end, so a failed one raises no event.
	idle_add(IDLE_STICKER);
	return sqlite3_changes(sticker_db.get());
}

// Calls row(stmt) for every row; false when the statement failed.
template <typename F> bool sticker_query(sticker_sql sql, std::initializer_list<const char *> args, F row)
{
	sqlite3_stmt *stmt = sticker_prepare(sql, args);
	if (stmt == nullptr)
		return false;

	int ret;
	// Each kind of query has a single statement, so row must not start another of the same kind:
	// that would reset the one being walked. Rows seen before a failure have already been
	// delivered.
	while ((ret = sticker_step(stmt)) == SQLITE_ROW)
		row(stmt);

	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);
	return ret == SQLITE_DONE;
}

const char *column_text(sqlite3_stmt *stmt, int column)
{
	// SQLite owns this text and may drop it at the next step or reset, so whoever keeps it must
	// copy it.
	const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
	return text != nullptr ? text : "";
}

} // namespace

bool sticker_global_init(const char *path, GError **error_r)
{
	if (path == nullptr)
		return true;

	sqlite3 *db = nullptr;
	int ret = sqlite3_open(path, &db);
	// sqlite3_open can yield a handle even when it fails, and that one must be closed too; owning
	// it here covers every return below.
	unique_sqlite owned(db);
	if (ret != SQLITE_OK) {
		g_set_error(error_r, sticker_quark(), ret, "Failed to open sqlite database '%s': %s",
		            path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(ret));
		return false;
	}

	// Set before the first statement runs, so that creating the table also waits for a lock.
	sqlite3_busy_timeout(db, STICKER_BUSY_TIMEOUT_MS);

	ret = sqlite3_exec(db, sticker_sql_create, nullptr, nullptr, nullptr);
	if (ret != SQLITE_OK) {
		g_set_error(error_r, sticker_quark(), ret, "Failed to create sticker table: %s",
		            sqlite3_errmsg(db));
		return false;
	}

	// Collected locally and moved into the globals only once all have compiled, so a failed start
	// leaves stickers disabled. Being declared after owned, they are finalized before the
	// connection closes.
	std::array<unique_stmt, STICKER_SQL_COUNT> stmts;
	for (unsigned i = 0; i < STICKER_SQL_COUNT; ++i) {
		sqlite3_stmt *stmt = nullptr;
		ret = sqlite3_prepare_v2(db, sticker_sql_text[i], -1, &stmt, nullptr);
		stmts[i].reset(stmt);
		if (ret != SQLITE_OK) {
			g_set_error(error_r, sticker_quark(), ret, "sqlite3_prepare_v2() failed: %s",
			            sqlite3_errmsg(db));
			return false;
		}
	}

	sticker_db = std::move(owned);
	sticker_stmt = std::move(stmts);
	return true;
}

void sticker_global_finish()
{
	// The statements go before the connection they belong to.
	for (auto &stmt : sticker_stmt)
		stmt.reset();
	sticker_db.reset();
}

bool sticker_enabled()
{
	return sticker_db != nullptr;
}

std::optional<std::string> sticker_load_value(const char *type, const char *uri,
                                              const char *name)
{
	assert(sticker_enabled());
	assert(type != nullptr && uri != nullptr);

	if (*name == '\0')
		return std::nullopt;

	std::optional<std::string> value;
	if (!sticker_query(STICKER_SQL_GET, {type, uri, name},
	                   [&](sqlite3_stmt *stmt) { value = column_text(stmt, 0); }))
		return std::nullopt;
	return value;
}

bool sticker_store_value(const char *type, const char *uri, const char *name, const char *value)
{
	assert(sticker_enabled());
	assert(type != nullptr && uri != nullptr);

	if (*name == '\0')
		return false;

	// The row count decides between the two statements: for an existing sticker the UPDATE changes
	// 1 row and the INSERT is skipped, for a new one it changes 0 and the INSERT adds the row.
	if (sticker_run(STICKER_SQL_UPDATE, {value, type, uri, name}) > 0)
		return true;
	return sticker_run(STICKER_SQL_INSERT, {type, uri, name, value}) >= 0;
}

bool sticker_delete(const char *type, const char *uri)
{
	assert(sticker_enabled());
	assert(type != nullptr && uri != nullptr);

	// Zero deleted rows is a success here, while sticker_delete_value requires at least one.
	return sticker_run(STICKER_SQL_DELETE, {type, uri}) >= 0;
}

bool sticker_delete_value(const char *type, const char *uri, const char *name)
{
	assert(sticker_enabled());
	assert(type != nullptr && uri != nullptr);

	return sticker_run(STICKER_SQL_DELETE_VALUE, {type, uri, name}) > 0;
}

std::unique_ptr<sticker> sticker_load(const char *type, const char *uri)
{
	assert(sticker_enabled());
	assert(type != nullptr && uri != nullptr);

	auto result = std::make_unique<sticker>();
	if (!sticker_query(STICKER_SQL_LIST, {type, uri}, [&](sqlite3_stmt *stmt) {
		    result->table[column_text(stmt, 0)] = column_text(stmt, 1);
	    }))
		return nullptr;
	// No rows gives the same nullptr as a failed query, so a returned sticker has at least one
	// entry.
	if (result->table.empty())
		return nullptr;
	return result;
}

bool sticker_find(const char *type, const char *base_uri, const char *name,
                  sticker_find_fn callback, void *data)
{
	assert(sticker_enabled());
	assert(type != nullptr && name != nullptr && callback != nullptr);

	return sticker_query(STICKER_SQL_FIND, {type, base_uri != nullptr ? base_uri : "", name},
	                     [&](sqlite3_stmt *stmt) {
		                     // Both texts are valid only during the callback, which has to copy
		                     // what it wants to keep.
		                     callback(column_text(stmt, 0), column_text(stmt, 1), data);
	                     });
}

void sticker_print_value(client *client, const char *name, const char *value)
{
	client_printf(client, "sticker: %s=%s\n", name, value);
}

void sticker_print(client *client, const sticker &sticker)
{
	for (const auto &[name, value] : sticker.table)
		sticker_print_value(client, name.c_str(), value.c_str());
}

} // namespace qlx
