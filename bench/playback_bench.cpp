// playback_bench.cpp — CPU time of the whole daemon (build/bench/qlx, every thread) to play
// five minutes of 44.1 kHz stereo MP3 ("playback_mp3") and FLAC ("playback_flac") from its
// database to a null output without sync, against the bare decode loops of the decoder
// benchmarks over the same files ("playback_mp3/baseline": libmad stream/frame/synth over
// the file in memory with the 24-bit conversion; "playback_flac/baseline": libFLAC's file
// decoder interleaving to 16 bits). The daemon runs as a child process driven over a local
// socket; its CPU time is read from /proc/<pid>/stat around each song, so start-up and the
// database update are not counted, and its idle rate (measured the same way while it
// waits) is taken off. Beside it: "cpu_per_audio_s", CPU seconds per second of audio,
// and the daemon's context switches per song ("switches").
//
// "playback_fifo": the FLAC song played into the fifo output with a reader that takes all
// at once, against "playback_fifo/baseline", the same song played to the null output with
// sync on; both at real-time speed, so each repetition lasts as long as the song.
//
// The daemon's figure is not this process's CPU time, so it is measured as manual time
// and the reporter of daemon_client.h moves it into the CPU column, where
// bench/ratios.py reads it.
#define G_LOG_DOMAIN "bench"
#include "decoder/mad_plugin.h"

#include "daemon_client.h"
#include "decode_bench.h"

#include <FLAC/stream_decoder.h>
#include <benchmark/benchmark.h>
#include <glib.h>
#include <mad.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace qlx::bench;

double process_cpu_seconds()
{
	timespec now{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Context switches, voluntary and involuntary, of the process's threads alive now: the
// player, decoder and output threads live as long as the daemon.
double daemon_switches(pid_t pid)
{
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	GDir *dir = g_dir_open(tasks.c_str(), 0, nullptr);
	if (dir == nullptr)
		return 0;
	double total = 0;
	while (const char *task = g_dir_read_name(dir)) {
		const std::string status = read_file(tasks + "/" + task + "/status");
		for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
			const size_t at = status.find(key);
			if (at != std::string::npos)
				total += g_ascii_strtod(status.c_str() + at + strlen(key), nullptr);
		}
	}
	g_dir_close(dir);
	return total;
}

// Reads a named pipe as fast as it is written, until destroyed.
class fast_reader {
public:
	explicit fast_reader(const std::string &path)
	{
		fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0)
			thread = std::thread([this] { run(); });
	}
	~fast_reader()
	{
		if (thread.joinable()) {
			stop = true;
			thread.join();
		}
		if (fd >= 0)
			close(fd);
	}
	fast_reader(const fast_reader &) = delete;
	fast_reader &operator=(const fast_reader &) = delete;

	bool ok() const { return fd >= 0; }
	std::atomic<uint64_t> bytes{0};

private:
	void run()
	{
		std::vector<char> buffer(1 << 16);
		while (!stop) {
			pollfd pfd = {fd, POLLIN, 0};
			poll(&pfd, 1, 50);
			const ssize_t n = read(fd, buffer.data(), buffer.size());
			if (n > 0)
				bytes += uint64_t(n);
			else if (n == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}

	int fd = -1;
	std::thread thread;
	std::atomic<bool> stop{false};
};

const char *const unsynced_null_output = "audio_output {\n"
                                         "\ttype \"null\"\n"
                                         "\tname \"bench\"\n"
                                         "\tsync \"no\"\n"
                                         "}\n";

// The real daemon with a temporary configuration, its database holding the two songs;
// started once, stopped at exit. `output` is its "audio_output" block, where "@DIR@"
// stands for its directory.
struct daemon_rig {
	std::string dir, socket_path, error;
	pid_t pid = -1;
	client c;
	double idle_rate = 0; // CPU seconds per wall-clock second while waiting
	std::unique_ptr<fast_reader> reader; // of dir/fifo, when asked for

	explicit daemon_rig(std::string output, bool with_reader = false)
	{
		const inputs &in = the_inputs();
		if (in.dir.empty()) {
			error = "cannot make the songs with sox, lame and flac";
			return;
		}
		const std::string qlx = build_dir() + "/qlx";
		if (access(qlx.c_str(), X_OK) != 0) {
			error = "no daemon at " + qlx;
			return;
		}
		char *made = g_dir_make_tmp("qlx-playback-bench-XXXXXX", nullptr);
		if (made == nullptr) {
			error = "no temporary directory";
			return;
		}
		dir = made;
		g_free(made);
		socket_path = dir + "/qlx.sock";
		const std::string conf = dir + "/qlx.conf";
		for (size_t at; (at = output.find("@DIR@")) != std::string::npos;)
			output.replace(at, 5, dir);
		const std::string text = "music_directory \"" + in.dir + "\"\n" +
		                         "db_file \"" + dir + "/db\"\n" +
		                         "bind_to_address \"" + socket_path + "\"\n" +
		                         "mixer_type \"none\"\n" + output;
		if (!g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr)) {
			error = "cannot write " + conf;
			return;
		}

		if (with_reader) {
			const std::string fifo = dir + "/fifo";
			if (mkfifo(fifo.c_str(), 0600) != 0 ||
			    !(reader = std::make_unique<fast_reader>(fifo))->ok()) {
				error = "cannot read " + fifo;
				return;
			}
		}

		const std::string log = dir + "/log";
		pid = spawn_daemon(qlx, conf, log);
		if (pid < 0) {
			error = "fork failed";
			return;
		}

		if (!c.connect_waiting(socket_path)) {
			error = "the daemon did not listen; see " + log;
			return;
		}

		// The database is rebuilt at start-up: wait until both songs are in it.
		for (const char *name : {mp3_name, flac_name}) {
			bool added = false;
			for (int i = 0; i < 1000 && !added; ++i) {
				const auto r = c.command(std::string("add ") + name);
				added = r && r->rfind("OK", 0) == 0;
				if (!added)
					std::this_thread::sleep_for(std::chrono::milliseconds(30));
			}
			if (!added) {
				error = std::string("the database did not get ") + name;
				return;
			}
		}
		for (int i = 0; i < 1000; ++i) {
			const auto r = c.command("status");
			if (r && field(*r, "updating_db").empty())
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(30));
		}
		c.command("clear");

		const double before = daemon_cpu_seconds(pid);
		const auto start = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(std::chrono::seconds(1));
		idle_rate = (daemon_cpu_seconds(pid) - before) /
		            std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
		                    .count();
	}

	~daemon_rig()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			int status;
			waitpid(pid, &status, 0);
		}
		if (!dir.empty()) {
			const std::string command = "rm -rf '" + dir + "'";
			if (system(command.c_str()) != 0)
				fprintf(stderr, "cannot remove %s\n", dir.c_str());
		}
	}

	daemon_rig(const daemon_rig &) = delete;
	daemon_rig &operator=(const daemon_rig &) = delete;

	// Plays the song once to its end; the daemon's CPU seconds for it, less its idle
	// rate, or a negative value with `error` set.
	double play(const char *name)
	{
		const auto cleared = c.command("clear");
		const auto added = c.command(std::string("add ") + name);
		if (!cleared || !added || added->rfind("OK", 0) != 0) {
			error = std::string("cannot queue ") + name;
			return -1;
		}

		const double before = daemon_cpu_seconds(pid);
		const auto start = std::chrono::steady_clock::now();
		const auto played = c.command("play");
		if (!played || played->rfind("OK", 0) != 0) {
			error = "play failed";
			return -1;
		}
		// A change between "status" and "idle" stays pending, so no stop is missed.
		for (;;) {
			const auto status = c.command("status");
			if (!status) {
				error = "the daemon went away";
				return -1;
			}
			if (!field(*status, "error").empty()) {
				error = "the player failed: " + field(*status, "error");
				return -1;
			}
			if (field(*status, "state") == "stop")
				break;
			if (!c.command("idle player")) {
				error = "the daemon went away";
				return -1;
			}
		}
		const double wall =
		        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
		                .count();
		return daemon_cpu_seconds(pid) - before - idle_rate * wall;
	}
};

daemon_rig &the_daemon()
{
	static daemon_rig rig(unsynced_null_output);
	return rig;
}

void playback(benchmark::State &state, const char *name, daemon_rig &rig = the_daemon())
{
	if (!rig.error.empty()) {
		state.SkipWithError(rig.error.c_str());
		return;
	}
	double total = 0;
	const double switches = daemon_switches(rig.pid);
	for (auto _ : state) {
		const double cpu = rig.play(name);
		if (cpu < 0) {
			state.SkipWithError(rig.error.c_str());
			return;
		}
		state.SetIterationTime(cpu);
		total += cpu;
	}
	state.counters["cpu_per_audio_s"] = total / (double(state.iterations()) * seconds);
	state.counters["idle_cpu_per_s"] = rig.idle_rate;
	state.counters["switches"] = benchmark::Counter(daemon_switches(rig.pid) - switches,
	                                                benchmark::Counter::kAvgIterations);
	state.SetBytesProcessed(int64_t(state.iterations()) * seconds * 44100 * 4);
}

void playback_mp3(benchmark::State &state)
{
	playback(state, mp3_name);
}

void playback_flac(benchmark::State &state)
{
	playback(state, flac_name);
}

// Repeated, the two rigs take turns: each one's connection waits while the other plays a
// whole song, longer than the daemon lets an idle client stay.
const char *const patient_client = "connection_timeout \"3600\"\n";

void playback_fifo(benchmark::State &state)
{
	static daemon_rig rig(std::string(patient_client) +
	                              "audio_output {\n\ttype \"fifo\"\n\tname \"bench\"\n"
	                              "\tpath \"@DIR@/fifo\"\n}\n",
	                      true);
	const uint64_t before = rig.reader != nullptr ? rig.reader->bytes.load() : 0;
	playback(state, flac_name, rig);
	if (rig.reader != nullptr)
		state.counters["read_per_song"] =
		        benchmark::Counter(double(rig.reader->bytes - before),
		                           benchmark::Counter::kAvgIterations);
}

void playback_fifo_baseline(benchmark::State &state)
{
	static daemon_rig rig(std::string(patient_client) +
	                      "audio_output {\n\ttype \"null\"\n\tname \"bench\"\n}\n");
	playback(state, flac_name, rig);
}

// The bare libmad loop, as in mad_bench.cpp.
void playback_mp3_baseline(benchmark::State &state)
{
	const inputs &in = the_inputs();
	if (in.dir.empty()) {
		state.SkipWithError("cannot make the songs with sox, lame and flac");
		return;
	}
	const std::string bytes =
	        read_file(in.dir + "/" + mp3_name) + std::string(MAD_BUFFER_GUARD, '\0');
	const double cpu_before = process_cpu_seconds();
	for (auto _ : state)
		qlx::bench::bare_mad_decode(bytes);
	state.counters["cpu_per_audio_s"] = (process_cpu_seconds() - cpu_before) /
	                                    (double(state.iterations()) * seconds);
	state.SetBytesProcessed(int64_t(state.iterations()) * seconds * 44100 * 4);
}

// The bare libFLAC loop, as in flac_bench.cpp.
void playback_flac_baseline(benchmark::State &state)
{
	const inputs &in = the_inputs();
	if (in.dir.empty()) {
		state.SkipWithError("cannot make the songs with sox, lame and flac");
		return;
	}
	const std::string path = in.dir + "/" + flac_name;
	const double cpu_before = process_cpu_seconds();
	for (auto _ : state) {
		if (!qlx::bench::bare_flac_decode(path.c_str())) {
			state.SkipWithError("libFLAC failed");
			return;
		}
	}
	state.counters["cpu_per_audio_s"] = (process_cpu_seconds() - cpu_before) /
	                                    (double(state.iterations()) * seconds);
	state.SetBytesProcessed(int64_t(state.iterations()) * seconds * 44100 * 4);
}

BENCHMARK(playback_mp3)->Name("playback_mp3")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(playback_mp3_baseline)
        ->Name("playback_mp3/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(playback_flac)->Name("playback_flac")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(playback_flac_baseline)
        ->Name("playback_flac/baseline")
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
// Real time: one song is enough.
BENCHMARK(playback_fifo)
        ->Name("playback_fifo")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
BENCHMARK(playback_fifo_baseline)
        ->Name("playback_fifo/baseline")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	return qlx::bench::run_daemon_benchmarks(argc, argv);
}
