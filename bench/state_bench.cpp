// state_bench.cpp — what a user keeps, with a queue of 16 384 songs:
//
//   state_save      the state file written (state_file_write: stdio, fsync and rename).
//                   Baseline: the same lines written with fprintf into a plain file.
//   state_restore   the state file read back into an empty queue (state_file_read).
//                   Baseline: its lines read with getline, split at the colon and each URI
//                   looked up in the database.
//   spl_load        a stored playlist of 16 384 database songs appended to an empty queue
//                   (playlist_load_spl). Baseline: its lines read with getline and each
//                   looked up in the database.
//   state_resume    wall time from starting the real daemon until it reports the resumed
//                   song playing. Baseline: from starting it, with a queue and no state to
//                   resume, until it answers "ping".
#define G_LOG_DOMAIN "bench"
#include "bench_util.h"
#include "core/fd_util.h"
#include "db/database.h"
#include "db/mapper.h"
#include "db/song.h"
#include "mixer/volume.h"
#include "queue/playlist.h"
#include "queue/state_file.h"
#include "queue/stored_playlist.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace qlx;

constexpr unsigned queue_songs = 16384;

std::string song_uri(unsigned i)
{
	char name[32];
	snprintf(name, sizeof(name), "d/s%05u.mp3", i);
	return name;
}

bool put_file(const std::string &path, const std::string &text)
{
	return g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), nullptr);
}

// A database of 16 384 songs in one directory, the controller with every song queued,
// a state file and a stored playlist of them.
struct bench_env {
	std::string dir;
	std::string state_path;
	std::string error;

	bench_env()
	{
		bench::core_init();
		const unique_gchar tmp(g_dir_make_tmp("qlx-state-bench-XXXXXX", nullptr));
		if (tmp == nullptr) {
			error = "no temporary directory";
			return;
		}
		dir = tmp.get();
		state_path = dir + "/state";

		mkdir((dir + "/music").c_str(), 0755);
		mkdir((dir + "/playlists").c_str(), 0755);
		mapper_init((dir + "/music").c_str(), (dir + "/playlists").c_str());
		volume_init();
		playlist_global_init();
		spl_global_init();

		std::string db = "info_begin\ninfo_end\ndirectory: d\nbegin: d\nsongList begin\n";
		std::string spl;
		for (unsigned i = 0; i < queue_songs; ++i) {
			const std::string uri = song_uri(i);
			db += "key: " + uri.substr(2) + "\nTime: 200\nArtist: Somebody\nmtime: 0\n";
			spl += uri + "\n";
		}
		db += "songList end\nend: d\n";
		if (!put_file(dir + "/db", db) || !put_file(dir + "/playlists/big.m3u", spl)) {
			error = "cannot write the inputs";
			return;
		}
		db_init((dir + "/db").c_str());
		GError *load_error = nullptr;
		if (!db_load(&load_error)) {
			error = load_error->message;
			g_error_free(load_error);
			return;
		}

		if (playlist_load_spl(&g_playlist, "big") != PLAYLIST_RESULT_SUCCESS ||
		    playlist_get_length(&g_playlist) != queue_songs) {
			error = "the playlist did not load";
			return;
		}
		state_file_init(state_path.c_str());
		if (!state_file_write())
			error = "the state file was not written";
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

// fill() timed, each time on an empty queue that it must fill with every song.
template <typename F> void fill_queue(benchmark::State &state, F fill)
{
	if (!env_ready(state))
		return;
	for (auto _ : state) {
		state.PauseTiming();
		playlist_clear(&g_playlist);
		idle_get();
		state.ResumeTiming();
		fill();
	}
	if (playlist_get_length(&g_playlist) != queue_songs)
		state.SkipWithError("the queue was not filled");
	state.SetItemsProcessed(int64_t(state.iterations()) * queue_songs);
}

void state_save(benchmark::State &state)
{
	if (!env_ready(state))
		return;
	for (auto _ : state)
		if (!state_file_write())
			state.SkipWithError("the state file was not written");
	state.SetItemsProcessed(int64_t(state.iterations()) * queue_songs);
}

void state_save_baseline(benchmark::State &state)
{
	if (!env_ready(state))
		return;
	const std::string path = env().dir + "/plain";
	for (auto _ : state) {
		FILE *fp = fopen(path.c_str(), "w");
		fprintf(fp, "sw_volume: %u\n", 100u);
		fputs("state: stop\ncurrent: 0\n", fp);
		for (const char *key : {"random: ", "repeat: ", "single: ", "consume: ", "crossfade: "})
			fprintf(fp, "%s%i\n", key, 0);
		fputs("playlist_begin\n", fp);
		for (unsigned i = 0; i < queue_songs; ++i) {
			const unique_gchar uri(song_get_uri(queue_get(&g_playlist.queue, i)));
			fprintf(fp, "%i:%s\n", int(i), uri.get());
		}
		fputs("playlist_end\n", fp);
		fclose(fp);
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * queue_songs);
}

// The baselines' loop: every line of `path` read with getline, and the URI that
// `uri_of` finds in it (nullptr: none) looked up in the database.
template <typename F> void lookup_lines(benchmark::State &state, const std::string &path, F uri_of)
{
	char *line = nullptr;
	size_t capacity = 0;
	unsigned found = 0;
	for (auto _ : state) {
		FILE *fp = fopen(path.c_str(), "r");
		found = 0;
		const auto lock = db_lock();
		while (getline(&line, &capacity, fp) >= 0) {
			g_strchomp(line);
			const char *uri = uri_of(line);
			if (uri != nullptr && db_get_song(uri) != nullptr)
				++found;
		}
		fclose(fp);
	}
	free(line);
	if (found != queue_songs)
		state.SkipWithError("the baseline found the wrong number of songs");
	state.SetItemsProcessed(int64_t(state.iterations()) * queue_songs);
}

void state_restore(benchmark::State &state)
{
	fill_queue(state, [] { state_file_read(); });
}

void state_restore_baseline(benchmark::State &state)
{
	if (!env_ready(state))
		return;
	lookup_lines(state, env().state_path, [](char *line) -> const char * {
		const char *colon = strchr(line, ':');
		if (colon == nullptr || !g_ascii_isdigit(line[0]))
			return nullptr;
		benchmark::DoNotOptimize(strtol(line, nullptr, 10));
		return colon + 1;
	});
}

void spl_load(benchmark::State &state)
{
	fill_queue(state, [] { playlist_load_spl(&g_playlist, "big"); });
}

void spl_load_baseline(benchmark::State &state)
{
	if (!env_ready(state))
		return;
	lookup_lines(state, env().dir + "/playlists/big.m3u", [](char *line) -> const char * {
		return line;
	});
}

/* state_resume: the real daemon */

// One command on a fresh connection; the reply, or "" when the daemon is not there.
std::string ask(unsigned port, const char *line)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(uint16_t(port));
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	std::string reply;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 &&
	    write(fd, line, strlen(line)) == ssize_t(strlen(line))) {
		// Waited for without sleeping: the benchmark thread's CPU time then is the
		// wall time that the table compares.
		set_nonblocking(fd);
		char buffer[4096];
		for (;;) {
			const ssize_t n = read(fd, buffer, sizeof(buffer));
			if (n < 0 && errno == EAGAIN)
				continue;
			if (n <= 0)
				break;
			reply.append(buffer, size_t(n));
			if (reply.find("\nOK\n") != std::string::npos ||
			    reply.find("ACK ") != std::string::npos)
				break;
		}
	}
	close(fd);
	return reply;
}

// A music directory with one song of silence, its database, and a state file that
// resumes it playing at second 30.
struct daemon_env {
	std::string dir, conf, state, resume_text, error;
	unsigned port = bench::free_port();

	daemon_env()
	{
		const unique_gchar tmp(g_dir_make_tmp("qlx-resume-bench-XXXXXX", nullptr));
		dir = tmp.get();
		mkdir((dir + "/music").c_str(), 0755);
		const std::string song = dir + "/music/song.flac";
		const std::string sox = "sox -n -r 44100 -b 16 -c 2 '" + song + "' trim 0 60";
		if (system(sox.c_str()) != 0) {
			error = "sox could not make the song";
			return;
		}
		state = dir + "/state";
		conf = dir + "/qlx.conf";
		put_file(conf, "music_directory \"" + dir + "/music\"\ndb_file \"" + dir +
		                       "/db\"\nstate_file \"" + state +
		                       "\"\nbind_to_address \"127.0.0.1\"\nport \"" +
		                       std::to_string(port) +
		                       "\"\naudio_output {\n\ttype \"null\"\n\tname \"n\"\n}\n");
		resume_text = "state: play\ncurrent: 0\ntime: 30\nplaylist_begin\n0:song.flac\n"
		              "playlist_end\n";
		// The first start builds the database.
		if (!run_until(nullptr, "stats\n", "songs: 1\n"))
			error = "the daemon did not build its database";
	}

	// Starts the daemon with `state_text` (nullptr: leave the file) and waits until
	// `line` answers with `want`; false on a time-out.
	bool run_until(const char *state_text, const char *line, const char *want)
	{
		if (state_text != nullptr)
			put_file(state, state_text);
		const pid_t pid = fork();
		if (pid == 0) {
			const std::string qlx = bench::exe_dir() + "/../qlx";
			freopen("/dev/null", "w", stdout);
			freopen("/dev/null", "w", stderr);
			execl(qlx.c_str(), "qlx", "--no-daemon", "--stdout", conf.c_str(), nullptr);
			_exit(127);
		}
		bool ok = false;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (std::chrono::steady_clock::now() < deadline) {
			if (ask(port, line).find(want) != std::string::npos) {
				ok = true;
				break;
			}
		}
		kill(pid, SIGTERM);
		int status;
		waitpid(pid, &status, 0);
		return ok;
	}
};

daemon_env &denv()
{
	static daemon_env e;
	return e;
}

void state_resume(benchmark::State &state)
{
	daemon_env &e = denv();
	if (!e.error.empty()) {
		state.SkipWithError(e.error.c_str());
		return;
	}
	for (auto _ : state)
		if (!e.run_until(e.resume_text.c_str(), "status\n", "state: play\n"))
			state.SkipWithError("the daemon did not resume playing");
}

void state_resume_baseline(benchmark::State &state)
{
	daemon_env &e = denv();
	if (!e.error.empty()) {
		state.SkipWithError(e.error.c_str());
		return;
	}
	const std::string stopped = "state: stop\nplaylist_begin\n0:song.flac\nplaylist_end\n";
	for (auto _ : state)
		if (!e.run_until(stopped.c_str(), "ping\n", "OK\n"))
			state.SkipWithError("the daemon did not answer");
}

} // namespace

BENCHMARK(state_save)->Name("state_save")->Unit(benchmark::kMillisecond);
BENCHMARK(state_save_baseline)->Name("state_save/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(state_restore)->Name("state_restore")->Unit(benchmark::kMillisecond);
BENCHMARK(state_restore_baseline)->Name("state_restore/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(spl_load)->Name("spl_load")->Unit(benchmark::kMillisecond);
BENCHMARK(spl_load_baseline)->Name("spl_load/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(state_resume)
        ->Name("state_resume")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
BENCHMARK(state_resume_baseline)
        ->Name("state_resume/baseline")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
