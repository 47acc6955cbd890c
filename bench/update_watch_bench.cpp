// update_watch_bench.cpp — what "auto_update" costs and gains, measured on the real daemon
// (build/bench/qlx) as a child process over its local socket.
//
//   auto_update_visible: wall-clock time from the last byte of a copied album (three
//       five-minute MP3s in a new directory) to its songs being found by "find file";
//       baseline: the same copy followed by a client's "update" of the directory, which
//       is the update's own time.
//   auto_update_idle: the daemon's CPU time over a quiet window while it watches a tree
//       of 10 000 directories (one tiny song each); baseline: the same daemon and tree
//       with "auto_update" off. Counters: "rss_kib", the daemon's resident memory after
//       start-up, and "watches", the kernel's inotify watches of the daemon; their
//       difference to the baseline's RSS over the watches is the memory per watch.
//       QLX_BENCH_IDLE_SECONDS sets the window (default 60).
//
// The daemon's figures are not this process's CPU time, so they are measured as manual
// time, which bench/ratios.py reads for "/manual_time".
#define G_LOG_DOMAIN "bench"
#include "daemon_client.h"
#include "decode_bench.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace qlx::bench;
using clock_type = std::chrono::steady_clock;

constexpr int tree_dirs = 100; // squared: the idle tree's album directories

bool write_bytes(const std::string &path, const std::string &bytes)
{
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		return false;
	const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	return fclose(f) == 0 && ok;
}

long field_kib(pid_t pid, const char *key)
{
	const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	const size_t at = status.find(key);
	return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(key));
}

int inotify_watches(pid_t pid)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	int watches = 0;
	GDir *dir = g_dir_open((proc + "/fd").c_str(), 0, nullptr);
	if (dir == nullptr)
		return -1;
	while (const char *fd = g_dir_read_name(dir)) {
		char *target = g_file_read_link((proc + "/fd/" + fd).c_str(), nullptr);
		const bool inotify = target != nullptr && strstr(target, "inotify") != nullptr;
		g_free(target);
		if (!inotify)
			continue;
		const std::string info = read_file(proc + "/fdinfo/" + fd);
		for (size_t at = 0; (at = info.find("inotify wd:", at)) != std::string::npos; ++at)
			++watches;
	}
	g_dir_close(dir);
	return watches;
}

// A daemon over `music` with the given extra settings, started and updated.
struct rig {
	std::string dir, error;
	pid_t pid = -1;
	client c;

	rig(const std::string &music, const std::string &settings)
	{
		const std::string qlx = build_dir() + "/qlx";
		char *made = g_dir_make_tmp("qlx-watch-bench-XXXXXX", nullptr);
		if (made == nullptr || access(qlx.c_str(), X_OK) != 0) {
			error = "no daemon at " + qlx + " or no temporary directory";
			g_free(made);
			return;
		}
		dir = made;
		g_free(made);

		const std::string socket_path = dir + "/qlx.sock";
		const std::string conf = dir + "/qlx.conf";
		const std::string text = "music_directory \"" + music + "\"\n" + "db_file \"" +
		                         dir + "/db\"\n" + "bind_to_address \"" + socket_path +
		                         "\"\n" + "mixer_type \"none\"\n" + settings +
		                         "audio_output {\n\ttype \"null\"\n\tname \"bench\"\n}\n";
		if (!write_bytes(conf, text)) {
			error = "cannot write " + conf;
			return;
		}
		pid = spawn_daemon(qlx, conf, dir + "/log");

		if (!c.connect_waiting(socket_path)) {
			error = "the daemon did not listen; see " + dir + "/log";
			return;
		}
		wait_updated();
	}

	~rig()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			int status;
			waitpid(pid, &status, 0);
		}
		if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0)
			fprintf(stderr, "cannot remove %s\n", dir.c_str());
	}

	rig(const rig &) = delete;
	rig &operator=(const rig &) = delete;

	void wait_updated()
	{
		for (int i = 0; i < 100000; ++i) {
			const auto r = c.command("status");
			if (!r || field(*r, "updating_db").empty())
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	}
};

struct temp_music {
	std::string path;
	temp_music()
	{
		char *made = g_dir_make_tmp("qlx-watch-music-XXXXXX", nullptr);
		path = made != nullptr ? made : "";
		g_free(made);
	}
	~temp_music()
	{
		if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0)
			fprintf(stderr, "cannot remove %s\n", path.c_str());
	}
};

void visible(benchmark::State &state, bool auto_update)
{
	const inputs &in = the_inputs();
	if (in.dir.empty()) {
		state.SkipWithError("cannot make the songs with sox, lame and flac");
		return;
	}
	const std::string song = read_file(in.dir + "/" + mp3_name);
	temp_music music;
	rig r(music.path, auto_update ? "auto_update \"yes\"\n" : "");
	if (!r.error.empty()) {
		state.SkipWithError(r.error.c_str());
		return;
	}

	int n = 0;
	for (auto _ : state) {
		const std::string album = "album" + std::to_string(n++);
		const std::string path = music.path + "/" + album;
		mkdir(path.c_str(), 0755);
		for (int t = 0; t < 3; ++t)
			if (!write_bytes(path + "/" + std::to_string(t) + ".mp3", song)) {
				state.SkipWithError("cannot copy the album");
				return;
			}
		const auto start = clock_type::now();
		if (!auto_update)
			r.c.command("update " + album);

		for (int t = 0; t < 3;) {
			const auto found =
			        r.c.command("find file " + album + "/" + std::to_string(t) + ".mp3");
			if (!found) {
				state.SkipWithError("the daemon went away");
				return;
			}
			if (found->find("file: ") != std::string::npos)
				++t;
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		state.SetIterationTime(
		        std::chrono::duration<double>(clock_type::now() - start).count());
		r.wait_updated();
	}
}

void auto_update_visible(benchmark::State &state)
{
	visible(state, true);
}

void auto_update_visible_baseline(benchmark::State &state)
{
	visible(state, false);
}

// The idle tree, made once: 100 artists of 100 albums, each holding a hard link of one
// short MP3 cut from the five-minute one.
const std::string &idle_tree()
{
	static temp_music music;
	static bool made = [] {
		const inputs &in = the_inputs();
		if (in.dir.empty() || music.path.empty())
			return false;
		const std::string song = music.path + "/short.mp3";
		if (!write_bytes(song, read_file(in.dir + "/" + mp3_name).substr(0, 16384)))
			return false;
		for (int a = 0; a < tree_dirs; ++a) {
			const std::string artist = music.path + "/artist" + std::to_string(a);
			mkdir(artist.c_str(), 0755);
			for (int b = 0; b < tree_dirs; ++b) {
				const std::string album = artist + "/album" + std::to_string(b);
				mkdir(album.c_str(), 0755);
				if (link(song.c_str(), (album + "/1.mp3").c_str()) != 0)
					return false;
			}
		}
		return true;
	}();
	static const std::string none;
	return made ? music.path : none;
}

void idle(benchmark::State &state, bool auto_update)
{
	const std::string &music = idle_tree();
	if (music.empty()) {
		state.SkipWithError("cannot make the tree of directories");
		return;
	}
	rig r(music, auto_update ? "auto_update \"yes\"\n" : "");
	if (!r.error.empty()) {
		state.SkipWithError(r.error.c_str());
		return;
	}
	const char *window_env = getenv("QLX_BENCH_IDLE_SECONDS");
	const int window = window_env != nullptr ? atoi(window_env) : 60;

	for (auto _ : state) {
		const double before = daemon_cpu_seconds(r.pid);
		std::this_thread::sleep_for(std::chrono::seconds(window));
		state.SetIterationTime(daemon_cpu_seconds(r.pid) - before);
	}
	state.counters["rss_kib"] = double(field_kib(r.pid, "VmRSS:"));
	state.counters["watches"] = inotify_watches(r.pid);
}

void auto_update_idle(benchmark::State &state)
{
	idle(state, true);
}

void auto_update_idle_baseline(benchmark::State &state)
{
	idle(state, false);
}

} // namespace

BENCHMARK(auto_update_visible)->Name("auto_update_visible")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(auto_update_visible_baseline)->Name("auto_update_visible/baseline")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(auto_update_idle)->Name("auto_update_idle")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(auto_update_idle_baseline)->Name("auto_update_idle/baseline")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
