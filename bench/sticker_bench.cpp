// sticker_bench.cpp — "sticker find" over the 100 000-song database of db_gen holding
// 20 000 stickers (every fifth song has a "rating"): one round trip as a client on a
// socketpair sees it, through the client's line reader, the dispatcher, the sticker
// query, the byte-prefix filter and the song lookups.
//
//   sticker_find/root     below the root: all 20 000 songs
//   sticker_find/artist   below one artist's directory: 20 songs
//
// Baseline: the same query on a connection of its own, its rows formatted into the same
// lines and sent back over a socketpair, without looking the songs up.
#define G_LOG_DOMAIN "bench"
#include "bench_util.h"
#include "core/fd_util.h"
#include "db/database.h"
#include "db/song.h"
#include "db/sticker.h"
#include "protocol/client.h"
#include "protocol/client_internal.h"
#include "protocol/command.h"
#include "protocol/permission.h"

#include <benchmark/benchmark.h>
#include <glib.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qlx;

constexpr unsigned db_songs = 100000;
constexpr unsigned sticker_every = 5;

// Called by db_walk() for each song; returning 0 lets the walk go on. The URI is copied into the
// vector, so the list stays valid after the database lock is released.
int collect_uri(song *song, void *data)
{
	auto *uris = static_cast<std::vector<std::string> *>(data);
	const unique_gchar uri(song_get_uri(song));
	uris->emplace_back(uri.get());
	return 0;
}

// Reads from `fd` until the answer ends with "OK\n", serving the main loop meanwhile.
bool drain(int fd, std::string &reply)
{
	reply.clear();
	char buffer[65536];
	for (;;) {
		// The daemon's client runs on this same thread, so it reads the request and writes its
		// answer only while the main loop is turned here.
		while (g_main_context_iteration(nullptr, false)) {
		}
		const ssize_t n = read(fd, buffer, sizeof(buffer));
		if (n > 0) {
			reply.append(buffer, size_t(n));
			// The end is recognised by the last three bytes, since an answer may arrive in many
			// reads. A find without matches is just "OK\n" and passes as well.
			if (reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "OK\n") == 0)
				return true;
			if (reply.find("ACK ") != std::string::npos)
				return false;
			continue;
		}
		// Only EAGAIN is worth waiting for; a closed connection or another error ends the attempt.
		if (n == 0 || errno != EAGAIN)
			return false;
		struct pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, 1);
	}
}

struct bench_env {
	std::string error;
	std::string sticker_file;
	std::string artist; // the first artist's directory
	int peer = -1;      // the test's end of the daemon's client
	int bare_out = -1, bare_in = -1;
	sqlite3 *bare_db = nullptr;
	sqlite3_stmt *bare_stmt = nullptr;

	bench_env()
	{
		bench::core_init();
		signal(SIGPIPE, SIG_IGN);

		const char *data = getenv("QLX_BENCH_DATA");
		const std::string data_dir = data != nullptr ? data : bench::exe_dir() + "/../bench-data";
		g_mkdir_with_parents(data_dir.c_str(), 0755);
		const std::string db_file = data_dir + "/db-" + std::to_string(db_songs);
		sticker_file = data_dir + "/sticker-" + std::to_string(db_songs / sticker_every) +
		               ".sql";

		// The generated database is kept and reused by later runs. Its name contains the song
		// count, so another count gets a file of its own.
		if (!g_file_test(db_file.c_str(), G_FILE_TEST_EXISTS)) {
			const std::string gen = bench::exe_dir() + "/db_gen database '" + db_file + "' " +
			                        std::to_string(db_songs);
			if (system(gen.c_str()) != 0) {
				error = "db_gen could not make " + db_file;
				return;
			}
		}

		initPermissions();
		command_init();
		client_manager_init();

		db_init(db_file.c_str());
		GError *load_error = nullptr;
		if (!db_load(&load_error)) {
			error = load_error->message;
			g_error_free(load_error);
			return;
		}
		artist = db_get_root()->children.base[0]->path;

		// This has to come before the sticker database is opened below, because make_stickers()
		// opens and closes the same global module on its temporary file.
		if (!g_file_test(sticker_file.c_str(), G_FILE_TEST_EXISTS) && !make_stickers())
			return;
		GError *sticker_error = nullptr;
		if (!sticker_global_init(sticker_file.c_str(), &sticker_error)) {
			error = sticker_error->message;
			g_error_free(sticker_error);
			return;
		}

		int fds[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
		set_nonblocking(fds[0]);
		set_nonblocking(fds[1]);
		peer = fds[1];
		// A socketpair has no address, so only the family is filled in and only its size is passed
		// on.
		struct sockaddr_un sa {};
		sa.sun_family = AF_UNIX;
		client_new(fds[0], reinterpret_cast<const struct sockaddr *>(&sa),
		           sizeof(sa.sun_family), 1000);
		// The only client at this point is the one just created. Its permissions are set directly,
		// without a password command.
		client_set_permission(clients.front(), PERMISSION_ALL);
		char greeting[64];
		while (g_main_context_iteration(nullptr, false)) {
		}
		// The greeting has to be taken out of the socket here, or it would become the start of the
		// first answer and spoil the comparison in run().
		if (read(peer, greeting, sizeof(greeting)) <= 0)
			error = "no greeting";

		socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
		set_nonblocking(fds[0]);
		set_nonblocking(fds[1]);
		bare_out = fds[0];
		bare_in = fds[1];
		sqlite3_open(sticker_file.c_str(), &bare_db);
		// Prepared once and reused by bare(), so parsing the SQL is not part of the baseline's
		// time. With an empty second parameter the pattern is just '%', which matches every URI.
		sqlite3_prepare_v2(bare_db,
		                   "SELECT uri,value FROM sticker WHERE type=? AND uri LIKE (? || "
		                   "'%') AND name=?",
		                   -1, &bare_stmt, nullptr);
	}

	// Every fifth song gets a rating, in one transaction.
	bool make_stickers()
	{
		std::vector<std::string> uris;
		{
			// The lock is held for the walk alone; the inserts work on the copied URIs.
			const auto lock = db_lock();
			db_walk(nullptr, collect_uri, nullptr, &uris);
		}
		// The stickers are written under another name and renamed when complete. An interrupted
		// run thus leaves no half-filled file that the existence test would accept, and the unlink
		// clears away its remains.
		const std::string part = sticker_file + ".part";
		unlink(part.c_str());
		// Opening the file through the daemon's own code creates the table that the inserts need.
		// It is closed again so that the rows can go in over a separate connection.
		if (!sticker_global_init(part.c_str(), nullptr)) {
			error = "cannot create " + part;
			return false;
		}
		sticker_global_finish();

		sqlite3 *db = nullptr;
		sqlite3_open(part.c_str(), &db);
		// Without one enclosing transaction SQLite would commit each of the 20 000 inserts
		// separately, which is far slower.
		sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(db, "INSERT INTO sticker(type,uri,name,value) VALUES('song',?,'rating',?)",
		                   -1, &stmt, nullptr);
		for (size_t i = 0; i < uris.size(); i += sticker_every) {
			// As `i` advances by 5, the value alternates: songs 0, 5, 10 and 15 get "0", "5", "0"
			// and "5".
			const std::string value = std::to_string(i % 10);
			// A statement that has been stepped must be reset before new values can be bound.
			sqlite3_reset(stmt);
			sqlite3_bind_text(stmt, 1, uris[i].c_str(), -1, SQLITE_STATIC);
			// `value` ends with this pass while still bound, so SQLite takes a copy; the URIs
			// outlive the statement and need none.
			sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
			sqlite3_step(stmt);
		}
		// sqlite3_close() refuses to close a connection that still has unfinalized statements.
		sqlite3_finalize(stmt);
		const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
		sqlite3_close(db);
		if (!ok || rename(part.c_str(), sticker_file.c_str()) != 0) {
			error = "cannot fill " + sticker_file;
			return false;
		}
		return true;
	}

	bool qlx(const std::string &request, std::string &reply)
	{
		if (write(peer, request.data(), request.size()) != ssize_t(request.size()))
			return false;
		return drain(peer, reply);
	}

	bool bare(const char *base, std::string &reply)
	{
		std::string out;
		sqlite3_reset(bare_stmt);
		sqlite3_bind_text(bare_stmt, 1, "song", -1, SQLITE_STATIC);
		// The text is not copied, so `base` has to stay valid until the last step below.
		sqlite3_bind_text(bare_stmt, 2, base, -1, SQLITE_STATIC);
		sqlite3_bind_text(bare_stmt, 3, "rating", -1, SQLITE_STATIC);
		while (sqlite3_step(bare_stmt) == SQLITE_ROW) {
			out += "file: ";
			out += reinterpret_cast<const char *>(sqlite3_column_text(bare_stmt, 0));
			out += "\nsticker: rating=";
			out += reinterpret_cast<const char *>(sqlite3_column_text(bare_stmt, 1));
			out += "\n";
		}
		out += "OK\n";

		reply.clear();
		size_t sent = 0;
		char buffer[65536];
		// Both ends belong to this thread, and the answer can be larger than the socket's buffer.
		// Writing and reading therefore alternate: each read makes room for the next partial
		// write, and an end that is not ready is simply tried again.
		while (reply.size() < out.size()) {
			if (sent < out.size()) {
				const ssize_t n = write(bare_out, out.data() + sent, out.size() - sent);
				if (n > 0)
					sent += size_t(n);
			}
			const ssize_t n = read(bare_in, buffer, sizeof(buffer));
			if (n > 0)
				reply.append(buffer, size_t(n));
		}
		return true;
	}
};

bench_env &env()
{
	// The set-up runs on the first call, before any timed loop, and serves all four benchmarks.
	static bench_env e;
	return e;
}

// The "file:" and "sticker:" line pairs of an answer, sorted: many rows come in the
// tree's order rather than the table's.
std::vector<std::string> sorted_pairs(const std::string &answer)
{
	std::vector<std::string> pairs;
	for (size_t at = 0; at < answer.size();) {
		// Finds the second newline from `at`, so that a pair stays together when sorted. The
		// closing "OK\n" has no second line; it takes the rest of the answer and becomes an
		// element of its own.
		size_t end = answer.find('\n', at);
		if (end != std::string::npos)
			end = answer.find('\n', end + 1);
		if (end == std::string::npos)
			end = answer.size();
		pairs.push_back(answer.substr(at, end - at));
		at = end + 1;
	}
	std::sort(pairs.begin(), pairs.end());
	return pairs;
}

// Both answers agree once, then one of them is timed.
void run(benchmark::State &state, bool root, bool baseline)
{
	bench_env &e = env();
	if (!e.error.empty()) {
		state.SkipWithError(e.error.c_str());
		return;
	}
	const std::string dir = root ? "" : e.artist;
	// The command takes the directory without a slash, while the baseline matches by prefix. The
	// slash keeps out a sibling whose name merely begins with the same text.
	const std::string base = root ? "" : e.artist + "/";
	const std::string request = "sticker find song \"" + dir + "\" rating\n";

	std::string daemon, bare;
	// Checked once and off the clock. The answers are compared as sorted pairs, because the two
	// sides may list the rows in a different order.
	if (!e.qlx(request, daemon) || !e.bare(base.c_str(), bare) ||
	    sorted_pairs(daemon) != sorted_pairs(bare)) {
		state.SkipWithError("the daemon's answer differs from the baseline's");
		return;
	}
	// Each song takes two lines, and the integer division drops the closing "OK": 20 songs give 41
	// newlines, and 41 / 2 = 20.
	state.counters["songs"] = double(std::count(daemon.begin(), daemon.end(), '\n') / 2);

	std::string reply;
	for (auto _ : state)
		if (!(baseline ? e.bare(base.c_str(), reply) : e.qlx(request, reply)))
			state.SkipWithError("the command failed");
}

void sticker_find_root(benchmark::State &state)
{
	run(state, true, false);
}
void sticker_find_root_baseline(benchmark::State &state)
{
	run(state, true, true);
}
void sticker_find_artist(benchmark::State &state)
{
	run(state, false, false);
}
void sticker_find_artist_baseline(benchmark::State &state)
{
	run(state, false, true);
}

} // namespace

BENCHMARK(sticker_find_root)->Name("sticker_find/root")->Unit(benchmark::kMillisecond);
BENCHMARK(sticker_find_root_baseline)->Name("sticker_find/baseline/root")->Unit(benchmark::kMillisecond);
// Reported in microseconds, as this answer has 20 songs where the root's has 20 000.
BENCHMARK(sticker_find_artist)->Name("sticker_find/artist")->Unit(benchmark::kMicrosecond);
BENCHMARK(sticker_find_artist_baseline)
        ->Name("sticker_find/baseline/artist")
        ->Unit(benchmark::kMicrosecond);
