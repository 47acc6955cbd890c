// db_bench.cpp — the music database at the size of a large collection.
//
// Inputs come from db_gen (beside this program), made once and kept in $QLX_BENCH_DATA
// (default: bench-data/ in the build directory): a database file of 100 000 songs and a
// music directory of 10 000 tiny tagged MP3 and FLAC files.
//
//   db_load            db_load of the 100 000-song file into a trimmed heap: the tree,
//                      every tag filled in bulk mode through the pool, the statistics.
//                      Baseline: the same file read by getline with a minimal parser that
//                      tells every line by its key and reads its numbers. Counters: what
//                      the heap and the resident set grew by per song, measured by
//                      "db_gen memory" in a fresh process, and the heap beyond the
//                      distinct strings (the tag pool's slots).
//   db_update          a full update of the 10 000 files into an empty database, saving
//                      it included. Baseline: a walk that stats every file and reads its
//                      first 64 KiB. Both report process CPU time (the update runs on its
//                      own thread); their rate is files per wall-clock second.
//   db_search_any      'search any "nocturne"' (200 songs), 'find artist' (100 songs) and
//   db_find_artist     'list album' (every album) over the 100 000 songs: one round trip
//   db_list_album      seen by a client on a socketpair, through the client's line reader,
//                      the dispatcher and the handler. Baseline: the same answer computed
//                      from a flat array of the same songs (same matching, same lines)
//                      and sent back over a socketpair. Both answers are compared first.
//
//   db_tcp_lsinfo      'lsinfo' (the 1 000 top directories), 'find artist' and 'list album'
//   db_tcp_find_artist as above, each a round trip over TCP loopback to the daemon's own
//   db_tcp_list_album  listener, as a stock client makes it. Baseline: the same request
//                      over the daemon's local socket. Both answers are compared first.
//                      Measured on the wall clock ("/manual_time"): what they show is
//                      latency, time the answer spends waiting in the kernel included.
//
// Every other benchmark runs on real time (Google Benchmark adds "/real_time" to the names).
// The table of bench/run.sh compares CPU times: for the single-threaded pairs they match
// the wall-clock times on a quiet machine; for the update pair they count every thread.
#define G_LOG_DOMAIN "bench"
#include "bench_util.h"
#include "core/conf.h"
#include "core/event_pipe.h"
#include "core/fd_util.h"
#include "core/free_with.h"
#include "core/idle.h"
#include "core/main.h"
#include "db/database.h"
#include "db/directory.h"
#include "db/dirvec.h"
#include "db/mapper.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/songvec.h"
#include "db/stats.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "db/update.h"
#include "decoder/decoder_list.h"
#include "input/input_stream.h"
#include "protocol/client.h"
#include "protocol/command.h"
#include "protocol/listen.h"
#include "protocol/permission.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace qlx;

constexpr unsigned db_songs = 100000;
constexpr unsigned tree_files = 10000;

// Runs db_gen with these arguments: whether it succeeded, and what it printed.
bool run_gen(const std::vector<std::string> &args, std::string *out = nullptr)
{
	std::vector<char *> argv;
	const std::string gen = qlx::bench::exe_dir() + "/db_gen";
	argv.push_back(const_cast<char *>(gen.c_str()));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	char *standard_out = nullptr;
	int status = 0;
	GError *error = nullptr;
	const bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
	                                  nullptr, &standard_out, nullptr, &status, &error);
	const unique_gchar owned_out(standard_out);
	if (!spawned) {
		fprintf(stderr, "db_bench: %s\n", error->message);
		g_error_free(error);
		return false;
	}
	if (out != nullptr && standard_out != nullptr)
		*out = standard_out;
	return g_spawn_check_wait_status(status, nullptr);
}

// The daemon's modules as start-up brings them up, with the generated inputs.
struct bench_env {
	std::string data_dir;
	std::string db_file;  // 100 000 songs
	std::string tree_dir; // 10 000 files
	std::string tmp_dir;  // the update's database file
	std::string update_db;
	std::string error;
	std::string current_db; // the file db_init was last given
	std::map<std::string, double> memory;
	bool up = false; // the modules are initialised

	bench_env()
	{
		g_log_set_default_handler(qlx::bench::log_nothing, nullptr);
		signal(SIGPIPE, SIG_IGN);

		const char *data = getenv("QLX_BENCH_DATA");
		data_dir = data != nullptr ? data : qlx::bench::exe_dir() + "/../bench-data";
		g_mkdir_with_parents(data_dir.c_str(), 0755);
		db_file = data_dir + "/db-" + std::to_string(db_songs);
		tree_dir = data_dir + "/tree-" + std::to_string(tree_files);

		if (!g_file_test(db_file.c_str(), G_FILE_TEST_EXISTS) &&
		    !run_gen({"database", db_file, std::to_string(db_songs)})) {
			error = "db_gen could not make " + db_file;
			return;
		}
		if (!run_gen({"tree", tree_dir, std::to_string(tree_files)})) {
			error = "db_gen could not make " + tree_dir;
			return;
		}

		const unique_gchar tmp(g_dir_make_tmp("qlx-db-bench-XXXXXX", nullptr));
		if (tmp == nullptr) {
			error = "no temporary directory";
			return;
		}
		tmp_dir = tmp.get();
		update_db = tmp_dir + "/db";

		config_global_init();
		idle_init();
		dirvec_init();
		songvec_init();
		tag_pool_init();
		stats_global_init();
		tag_lib_init();
		main_task = std::this_thread::get_id();
		event_pipe_init();
		event_pipe_register(PIPE_EVENT_IDLE, [] { idle_get(); });
		path_set_fs_charset("UTF-8");
		mapper_init(tree_dir.c_str(), nullptr);
		initPermissions();
		decoder_plugin_init_all();
		update_global_init();
		command_init();
		client_manager_init();
		input_stream_global_init();
		up = true;
	}

	~bench_env()
	{
		if (!up)
			return;
		client_manager_deinit();
		if (!current_db.empty())
			db_finish();
		update_global_finish();
		if (!tmp_dir.empty()) {
			unlink(update_db.c_str());
			rmdir(tmp_dir.c_str());
		}
	}

	bench_env(const bench_env &) = delete;
	bench_env &operator=(const bench_env &) = delete;

	// An empty database on `path`, whatever was there before.
	void fresh_db(const std::string &path)
	{
		if (!current_db.empty())
			db_finish();
		db_init(path.c_str());
		current_db = path;
	}

	// The 100 000 songs, loaded once for the command benchmarks.
	bool loaded()
	{
		if (current_db == db_file && stats_get().songs == db_songs)
			return true;
		fresh_db(db_file);
		GError *load_error = nullptr;
		if (!db_load(&load_error)) {
			error = load_error->message;
			g_error_free(load_error);
			return false;
		}
		return true;
	}

	// "db_gen memory" in a fresh process, once.
	const std::map<std::string, double> &memory_report()
	{
		if (!memory.empty())
			return memory;

		std::string out;
		if (!run_gen({"memory", db_file}, &out))
			return memory;
		for (const char *line = out.c_str(); *line != '\0';) {
			const char *end = strchr(line, '\n');
			const std::string text(line, end != nullptr ? end : line + strlen(line));
			const size_t colon = text.find(": ");
			if (colon != std::string::npos)
				memory[text.substr(0, colon)] =
				        strtod(text.c_str() + colon + 2, nullptr);
			line = end != nullptr ? end + 1 : line + text.size();
		}
		return memory;
	}
};

bench_env &env()
{
	static bench_env e;
	return e;
}

bool env_ready(benchmark::State &state)
{
	if (!env().error.empty()) {
		state.SkipWithError(env().error.c_str());
		return false;
	}
	return true;
}

/* db_load */

void db_load_bench(benchmark::State &state)
{
	if (!env_ready(state))
		return;
	bench_env &e = env();

	for (auto _ : state) {
		// The daemon loads into a fresh heap: the previous round's free chunks are
		// given back first, or the next allocations would pay for merging them.
		state.PauseTiming();
		e.fresh_db(e.db_file);
		malloc_trim(0);
		state.ResumeTiming();

		GError *error = nullptr;
		if (!db_load(&error)) {
			state.SkipWithError(error->message);
			g_error_free(error);
			return;
		}
	}

	if (stats_get().songs != db_songs) {
		state.SkipWithError("the database holds the wrong number of songs");
		return;
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * db_songs);

	for (const char *key : {"heap_per_song", "resident_per_song", "beyond_strings_per_song"}) {
		const auto &m = e.memory_report();
		if (const auto it = m.find(key); it != m.end())
			state.counters[key] = it->second;
	}
}

// The keys of the database file, as a parser that knows them would look them up.
const char *const file_keys[] = {"info_begin", "qlx_version", "fs_charset", "info_end",
                                 "directory",  "mtime",       "begin",      "end",
                                 "songList",   "key",         "file",       "Time"};

void db_load_baseline(benchmark::State &state)
{
	if (!env_ready(state))
		return;

	char *line = nullptr;
	size_t capacity = 0;
	size_t songs = 0;
	for (auto _ : state) {
		FILE *fp = fopen(env().db_file.c_str(), "r");
		if (fp == nullptr) {
			state.SkipWithError("cannot open the database file");
			break;
		}

		songs = 0;
		size_t items = 0;
		long numbers = 0;
		ssize_t n;
		while ((n = getline(&line, &capacity, fp)) >= 0) {
			if (n > 0 && line[n - 1] == '\n')
				line[--n] = '\0';

			const char *colon = static_cast<const char *>(memchr(line, ':', size_t(n)));
			const std::string_view key(line, colon != nullptr ? size_t(colon - line)
			                                                  : size_t(n));
			const char *value = colon != nullptr ? colon + 1 : line + n;
			while (*value == ' ')
				++value;

			int found = -1;
			for (unsigned i = 0; i < G_N_ELEMENTS(file_keys) && found < 0; ++i)
				if (key == file_keys[i])
					found = int(i);
			if (found < 0) {
				for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES && found < 0; ++i)
					if (key == tag_item_names[i])
						found = int(i);
				items += found >= 0;
				benchmark::DoNotOptimize(value);
			} else if (key == "key") {
				++songs;
			} else if (key == "mtime" || key == "Time") {
				numbers += atol(value);
			}
		}
		fclose(fp);
		benchmark::DoNotOptimize(items);
		benchmark::DoNotOptimize(numbers);
	}
	free(line);

	if (songs != db_songs) {
		state.SkipWithError("the parser counted the wrong number of songs");
		return;
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * db_songs);
}

/* db_update */

void db_update_bench(benchmark::State &state)
{
	if (!env_ready(state))
		return;
	bench_env &e = env();
	e.fresh_db(e.update_db);

	for (auto _ : state) {
		state.PauseTiming();
		db_clear();
		state.ResumeTiming();

		if (update_enqueue(nullptr, false) == 0) {
			state.SkipWithError("no update job started");
			return;
		}
		while (isUpdatingDB() != 0)
			g_main_context_iteration(nullptr, true);
	}

	if (stats_get().songs != tree_files) {
		const std::string message =
		        "the update found " + std::to_string(stats_get().songs) + " songs";
		state.SkipWithError(message.c_str());
		return;
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * tree_files);
}

size_t walk_tree(const std::string &dir, char *buffer, size_t size)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return 0;

	size_t files = 0;
	while (const struct dirent *ent = readdir(d)) {
		if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
			continue;

		const std::string path = dir + "/" + ent->d_name;
		struct stat st;
		if (stat(path.c_str(), &st) < 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			files += walk_tree(path, buffer, size);
		} else if (S_ISREG(st.st_mode)) {
			const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				continue;
			benchmark::DoNotOptimize(read(fd, buffer, size));
			close(fd);
			++files;
		}
	}
	closedir(d);
	return files;
}

void db_update_baseline(benchmark::State &state)
{
	if (!env_ready(state))
		return;

	std::vector<char> buffer(65536);
	size_t files = 0;
	for (auto _ : state)
		files = walk_tree(env().tree_dir, buffer.data(), buffer.size());

	// The tree's files and its marker file.
	if (files < tree_files) {
		state.SkipWithError("the walk found too few files");
		return;
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * tree_files);
}

/* commands */

// Reads what `fd` has into `reply`; false when the peer is gone.
bool drain(int fd, std::string &reply)
{
	char buffer[65536];
	for (;;) {
		const ssize_t n = read(fd, buffer, sizeof(buffer));
		if (n > 0) {
			reply.append(buffer, size_t(n));
			continue;
		}
		return n < 0 && errno == EAGAIN;
	}
}

// An answer ends with "OK" or an "ACK" line.
bool reply_complete(const std::string &reply)
{
	if (reply.compare(0, 4, "ACK ") == 0)
		return reply.back() == '\n';
	if (reply.size() < 3 || reply.compare(reply.size() - 3, 3, "OK\n") != 0)
		return false;
	return reply.size() == 3 || reply[reply.size() - 4] == '\n';
}

// One request to a daemon client whose far end is `fd`, the main loop run meanwhile:
// false on a failure or an "ACK".
bool round_trip(int fd, const std::string &request, std::string &reply)
{
	reply.clear();
	if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
		return false;

	for (;;) {
		bool progress = false;
		while (g_main_context_iteration(nullptr, false))
			progress = true;
		const size_t had = reply.size();
		if (!drain(fd, reply))
			return false;
		if (reply_complete(reply))
			return reply.compare(0, 4, "ACK ") != 0;
		if (!progress && reply.size() == had) {
			struct pollfd p = {fd, POLLIN, 0};
			poll(&p, 1, 1);
		}
	}
}

struct flat_song {
	std::string uri;
	int64_t mtime;
	bool has_tag;
	int32_t time;
	std::vector<std::pair<tag_type, std::string>> items;
};

void flatten(const directory *d, std::vector<flat_song> &out)
{
	for (uint32_t i = 0; i < d->songs.nr; ++i) {
		const song *s = d->songs.base[i];
		const unique_gchar uri(song_get_uri(s));
		flat_song f{uri.get(), s->mtime, s->tag != nullptr, -1, {}};
		if (s->tag != nullptr) {
			f.time = s->tag->time;
			for (uint32_t j = 0; j < s->tag->num_items; ++j)
				f.items.emplace_back(tag_type(s->tag->items[j]->type),
				                     s->tag->items[j]->value);
		}
		out.push_back(std::move(f));
	}
	for (uint32_t i = 0; i < d->children.nr; ++i)
		flatten(d->children.base[i], out);
}

void append_block(std::string &out, const flat_song &s)
{
	out += "file: ";
	out += s.uri;
	out += '\n';
	if (s.mtime > 0) {
		const time_t t = s.mtime;
		struct tm tm;
		char timestamp[32];
		gmtime_r(&t, &tm);
		strftime(timestamp, sizeof(timestamp), "%FT%TZ", &tm);
		out += "Last-Modified: ";
		out += timestamp;
		out += '\n';
	}
	if (s.has_tag && s.time >= 0)
		out += "Time: " + std::to_string(s.time) + "\n";
	for (const auto &[type, value] : s.items) {
		out += tag_item_names[type];
		out += ": ";
		out += value;
		out += '\n';
	}
}

bool folded_contains(const std::string &text, const char *needle)
{
	const unique_gchar folded(g_utf8_casefold(text.c_str(), -1));
	return strstr(folded.get(), needle) != nullptr;
}

void flat_search_any(const std::vector<flat_song> &songs, const char *needle, std::string &out)
{
	const unique_gchar folded(g_utf8_casefold(needle, -1));
	for (const flat_song &s : songs) {
		bool match = folded_contains(s.uri, folded.get());
		for (size_t i = 0; !match && i < s.items.size(); ++i)
			match = folded_contains(s.items[i].second, folded.get());
		if (match)
			append_block(out, s);
	}
}

void flat_find(const std::vector<flat_song> &songs, tag_type type, const char *needle,
               std::string &out)
{
	for (const flat_song &s : songs)
		for (const auto &[t, value] : s.items)
			if (t == type && value == needle) {
				append_block(out, s);
				break;
			}
}

void flat_list(const std::vector<flat_song> &songs, tag_type type, std::string &out)
{
	std::unordered_set<std::string_view> values;
	for (const flat_song &s : songs) {
		if (!s.has_tag)
			continue;
		std::string_view value;
		for (const auto &[t, v] : s.items)
			if (t == type) {
				value = v;
				break;
			}
		values.insert(value);
	}
	for (const std::string_view value : values) {
		out += tag_item_names[type];
		out += ": ";
		out += value;
		out += '\n';
	}
}

// A daemon client on one end of a socketpair, and a bare pair for the baseline, over the
// loaded database.
struct command_rig {
	int peer = -1; // the client's far end
	int bare_server = -1;
	int bare_peer = -1;
	std::vector<flat_song> songs;
	std::string artist; // of 100 songs
	std::string error;

	command_rig()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) {
			error = "socketpair failed";
			return;
		}
		set_nonblocking(fds[0]);
		set_nonblocking(fds[1]);
		peer = fds[1];
		struct sockaddr_un sa {};
		sa.sun_family = AF_UNIX;
		client_new(fds[0], reinterpret_cast<const struct sockaddr *>(&sa),
		           sizeof(sa.sun_family), -1);

		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) {
			error = "socketpair failed";
			return;
		}
		set_nonblocking(fds[0]);
		set_nonblocking(fds[1]);
		bare_server = fds[0];
		bare_peer = fds[1];

		std::string greeting;
		for (int i = 0; i < 1000 && greeting.empty(); ++i) {
			while (g_main_context_iteration(nullptr, false)) {
			}
			drain(peer, greeting);
		}
		if (greeting != "OK QLX 0.16.0\n") {
			error = "no greeting from the client";
			return;
		}

		const auto lock = db_lock();
		const directory *root = db_get_root();
		flatten(root, songs);
		if (root->children.nr == 0) {
			error = "empty database";
			return;
		}
		const directory *some = root->children.base[root->children.nr / 2];
		const char *value = nullptr;
		if (some->children.nr > 0 && some->children.base[0]->songs.nr > 0)
			value = tag_get_value(some->children.base[0]->songs.base[0]->tag,
			                      TAG_ITEM_ARTIST);
		if (value == nullptr) {
			error = "no artist to look for";
			return;
		}
		artist = value;
	}

	// One request through the daemon's client: false on a failure or an "ACK".
	bool qlx(const std::string &request, std::string &reply)
	{
		return round_trip(peer, request, reply);
	}

	// The same request answered by `answer` from the flat array.
	bool bare(const std::string &request, std::string &reply,
	          const std::function<void(std::string &)> &answer)
	{
		reply.clear();
		if (write(bare_peer, request.data(), request.size()) != ssize_t(request.size()))
			return false;

		std::string line;
		while (line.find('\n') == std::string::npos)
			if (!drain(bare_server, line))
				return false;

		std::string out;
		answer(out);
		out += "OK\n";

		size_t sent = 0;
		while (sent < out.size() || !reply_complete(reply)) {
			if (sent < out.size()) {
				const ssize_t n =
				        write(bare_server, out.data() + sent, out.size() - sent);
				if (n > 0)
					sent += size_t(n);
				else if (errno != EAGAIN)
					return false;
			}
			if (!drain(bare_peer, reply))
				return false;
		}
		return true;
	}
};

command_rig *rig(benchmark::State &state)
{
	if (!env_ready(state))
		return nullptr;
	if (!env().loaded()) {
		state.SkipWithError(env().error.c_str());
		return nullptr;
	}

	static command_rig r;
	if (!r.error.empty()) {
		state.SkipWithError(r.error.c_str());
		return nullptr;
	}
	return &r;
}

std::vector<std::string_view> sorted_lines(std::string_view text)
{
	std::vector<std::string_view> lines;
	for (size_t start = 0; start < text.size();) {
		const size_t end = text.find('\n', start);
		lines.push_back(text.substr(start, end - start));
		start = end == std::string_view::npos ? text.size() : end + 1;
	}
	std::sort(lines.begin(), lines.end());
	return lines;
}

struct command_case {
	std::string request;
	std::function<void(std::string &)> answer;
	bool ordered; // false: the lines may come in any order (a hash set's)
};

command_case search_any_case(command_rig &r)
{
	return {"search any \"nocturne\"\n",
	        [&r](std::string &out) { flat_search_any(r.songs, "nocturne", out); }, true};
}

command_case find_artist_case(command_rig &r)
{
	return {"find artist \"" + r.artist + "\"\n",
	        [&r](std::string &out) {
		        flat_find(r.songs, TAG_ITEM_ARTIST, r.artist.c_str(), out);
	        },
	        true};
}

command_case list_album_case(command_rig &r)
{
	return {"list album\n", [&r](std::string &out) { flat_list(r.songs, TAG_ITEM_ALBUM, out); },
	        false};
}

// Both answers, once: the comparison is only fair if they are the same.
bool answers_agree(benchmark::State &state, command_rig &r, const command_case &c)
{
	std::string daemon, flat;
	if (!r.qlx(c.request, daemon) || !r.bare(c.request, flat, c.answer)) {
		state.SkipWithError("the command failed");
		return false;
	}
	if (c.ordered ? daemon != flat : sorted_lines(daemon) != sorted_lines(flat)) {
		state.SkipWithError("the daemon's answer differs from the baseline's");
		return false;
	}
	state.counters["lines"] = double(std::count(daemon.begin(), daemon.end(), '\n') - 1);
	return true;
}

void run_command(benchmark::State &state, command_case (*make)(command_rig &), bool baseline)
{
	command_rig *r = rig(state);
	if (r == nullptr)
		return;
	const command_case c = make(*r);
	if (!answers_agree(state, *r, c))
		return;

	std::string reply;
	for (auto _ : state) {
		const bool ok =
		        baseline ? r->bare(c.request, reply, c.answer) : r->qlx(c.request, reply);
		if (!ok) {
			state.SkipWithError("the command failed");
			break;
		}
	}
	state.SetItemsProcessed(int64_t(state.iterations()));
}

void db_search_any(benchmark::State &state)
{
	run_command(state, search_any_case, false);
}

void db_search_any_baseline(benchmark::State &state)
{
	run_command(state, search_any_case, true);
}

void db_find_artist(benchmark::State &state)
{
	run_command(state, find_artist_case, false);
}

void db_find_artist_baseline(benchmark::State &state)
{
	run_command(state, find_artist_case, true);
}

void db_list_album(benchmark::State &state)
{
	run_command(state, list_album_case, false);
}

void db_list_album_baseline(benchmark::State &state)
{
	run_command(state, list_album_case, true);
}

/* the same commands over TCP and over the local socket */

// The daemon's listeners on a loopback TCP port and on a local socket, and a
// connection to each that has read its greeting.
struct socket_rig {
	int tcp = -1;
	int local = -1;
	std::string socket_path;
	std::string error;
	bool listening = false;

	socket_rig()
	{
		const std::string &dir = env().tmp_dir;
		socket_path = dir + "/socket";
		const unsigned port = qlx::bench::free_port();
		const std::string config_path = dir + "/listen.conf";
		const std::string config = "bind_to_address \"127.0.0.1\"\nbind_to_address \"" +
		                           socket_path + "\"\nport \"" + std::to_string(port) +
		                           "\"\n";
		GError *e = nullptr;
		const bool read = g_file_set_contents(config_path.c_str(), config.c_str(), -1, &e) &&
		                  config_read_file(config_path.c_str(), &e);
		unlink(config_path.c_str());
		if (!read || !listen_global_init(&e)) {
			error = e != nullptr ? e->message : "no listeners";
			if (e != nullptr)
				g_error_free(e);
			return;
		}
		listening = true;

		struct sockaddr_in sin {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(uint16_t(port));
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		tcp = connect_to(AF_INET, reinterpret_cast<const struct sockaddr *>(&sin),
		                 sizeof(sin));

		struct sockaddr_un sun {};
		sun.sun_family = AF_UNIX;
		g_strlcpy(sun.sun_path, socket_path.c_str(), sizeof(sun.sun_path));
		local = connect_to(AF_UNIX, reinterpret_cast<const struct sockaddr *>(&sun),
		                   sizeof(sun));
		if (tcp < 0 || local < 0)
			error = "cannot connect to the listeners";
	}

	~socket_rig()
	{
		for (const int fd : {tcp, local})
			if (fd >= 0)
				close(fd);
		if (listening)
			listen_global_finish();
		unlink(socket_path.c_str());
	}

	socket_rig(const socket_rig &) = delete;
	socket_rig &operator=(const socket_rig &) = delete;

private:
	// A connected, non-blocking socket whose greeting has been read.
	static int connect_to(int family, const struct sockaddr *sa, socklen_t length)
	{
		const int fd = socket(family, SOCK_STREAM, 0);
		if (fd < 0 || connect(fd, sa, length) < 0) {
			if (fd >= 0)
				close(fd);
			return -1;
		}
		set_nonblocking(fd);

		std::string greeting;
		for (int i = 0; i < 1000 && greeting.size() < strlen("OK QLX 0.16.0\n"); ++i) {
			while (g_main_context_iteration(nullptr, false)) {
			}
			drain(fd, greeting);
			struct pollfd p = {fd, POLLIN, 0};
			poll(&p, 1, 1);
		}
		if (greeting != "OK QLX 0.16.0\n") {
			close(fd);
			return -1;
		}
		return fd;
	}
};

command_case lsinfo_case(command_rig &)
{
	return {"lsinfo\n", nullptr, true};
}

void run_over_socket(benchmark::State &state, command_case (*make)(command_rig &), bool local)
{
	command_rig *r = rig(state);
	if (r == nullptr)
		return;
	static socket_rig sockets;
	if (!sockets.error.empty()) {
		state.SkipWithError(sockets.error.c_str());
		return;
	}

	const command_case c = make(*r);
	std::string over_tcp, over_local;
	if (!round_trip(sockets.tcp, c.request, over_tcp) ||
	    !round_trip(sockets.local, c.request, over_local)) {
		state.SkipWithError("the command failed");
		return;
	}
	if (over_tcp != over_local) {
		state.SkipWithError("the answers over TCP and the local socket differ");
		return;
	}
	state.counters["bytes"] = double(over_tcp.size());

	const int fd = local ? sockets.local : sockets.tcp;
	std::string reply;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		if (!round_trip(fd, c.request, reply)) {
			state.SkipWithError("the command failed");
			break;
		}
		state.SetIterationTime(
		        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
		                .count());
	}
	state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

BENCHMARK(db_load_bench)->Name("db_load")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(db_load_baseline)->Name("db_load/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(db_update_bench)
        ->Name("db_update")
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
BENCHMARK(db_update_baseline)
        ->Name("db_update/baseline")
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
BENCHMARK(db_search_any)->Name("db_search_any")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(db_search_any_baseline)
        ->Name("db_search_any/baseline")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
BENCHMARK(db_find_artist)->Name("db_find_artist")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(db_find_artist_baseline)
        ->Name("db_find_artist/baseline")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
BENCHMARK(db_list_album)->Name("db_list_album")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(db_list_album_baseline)
        ->Name("db_list_album/baseline")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
// Each over TCP, and over the local socket as its baseline.
BENCHMARK_CAPTURE(run_over_socket, tcp_lsinfo, lsinfo_case, false)
        ->Name("db_tcp_lsinfo")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
BENCHMARK_CAPTURE(run_over_socket, local_lsinfo, lsinfo_case, true)
        ->Name("db_tcp_lsinfo/baseline")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
BENCHMARK_CAPTURE(run_over_socket, tcp_find_artist, find_artist_case, false)
        ->Name("db_tcp_find_artist")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
BENCHMARK_CAPTURE(run_over_socket, local_find_artist, find_artist_case, true)
        ->Name("db_tcp_find_artist/baseline")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
BENCHMARK_CAPTURE(run_over_socket, tcp_list_album, list_album_case, false)
        ->Name("db_tcp_list_album")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
BENCHMARK_CAPTURE(run_over_socket, local_list_album, list_album_case, true)
        ->Name("db_tcp_list_album/baseline")
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
