// web_bench.cpp — the web client's WebSocket against the line protocol's own TCP socket,
// on the real daemon (build/bench/qlx) run as a child process:
// - "web_status": wall time of one "status" round trip over the WebSocket endpoint;
//   "web_status/baseline": the same over TCP, against the same daemon in the same run.
// - "web_rss": the daemon's resident memory (VmRSS, KiB, in the time column) with the HTTP
//   listener on and 10 idle WebSocket clients waiting in "idle"; "web_rss/baseline": the
//   same daemon with the listener off and no clients.
// The figures are not this process's CPU time, so they are measured as manual time and the
// reporter moves them into the CPU column, where bench/ratios.py reads them.
#define G_LOG_DOMAIN "bench"
#include "bench_util.h"
#include "daemon_client.h"
#include "decode_bench.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool send_all(int fd, const std::string &data)
{
	return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
}

// Reads until `buffer` ends with `end`; the buffer is cleared first.
bool read_until(int fd, std::string &buffer, std::string_view end)
{
	buffer.clear();
	char chunk[8192];
	while (!std::string_view(buffer).ends_with(end)) {
		const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
		if (n <= 0)
			return false;
		buffer.append(chunk, size_t(n));
	}
	return true;
}

// A WebSocket client just good enough for short text frames: the daemon sends each
// answer whole, so the answer's "OK\n" ends the last frame.
struct ws_conn {
	int fd = -1;

	bool open(unsigned port)
	{
		fd = qlx::bench::connect_loopback(port);
		if (fd < 0)
			return false;
		const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"
		                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
		                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
		                            "Sec-WebSocket-Version: 13\r\n\r\n";
		std::string in;
		// The greeting may share a segment with the response head.
		return send_all(fd, request) && read_until(fd, in, "OK QLX 0.16.0\n");
	}

	bool send_text(std::string_view text)
	{
		std::string frame = {char(0x81), char(0x80 | text.size())};
		const char mask[4] = {1, 2, 3, 4};
		frame.append(mask, 4);
		for (size_t i = 0; i < text.size(); ++i)
			frame += char(text[i] ^ mask[i % 4]);
		return send_all(fd, frame);
	}

	~ws_conn()
	{
		if (fd >= 0)
			close(fd);
	}
};

struct daemon_child {
	pid_t pid = -1;
	unsigned port = qlx::bench::free_port();
	unsigned http_port = qlx::bench::free_port();
	std::string dir, error;

	explicit daemon_child(bool http)
	{
		signal(SIGPIPE, SIG_IGN);
		char *made = g_dir_make_tmp("qlx-web-bench-XXXXXX", nullptr);
		dir = made != nullptr ? made : "/tmp";
		g_free(made);
		const std::string qlx = qlx::bench::build_dir() + "/qlx";
		const std::string conf = dir + "/qlx.conf";
		std::string text = "bind_to_address \"127.0.0.1\"\nport \"" + std::to_string(port) +
		                   "\"\nmixer_type \"none\"\n"
		                   "audio_output {\n\ttype \"null\"\n\tname \"bench\"\n}\n";
		if (http)
			text += "http_port \"" + std::to_string(http_port) + "\"\n";
		g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr);

		pid = fork();
		if (pid == 0) {
			const int out = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (out >= 0) {
				dup2(out, 1);
				dup2(out, 2);
			}
			execl(qlx.c_str(), qlx.c_str(), "--no-daemon", "--stdout", conf.c_str(),
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		for (int i = 0; i < 500; ++i) {
			const int fd = qlx::bench::connect_loopback(port);
			if (fd >= 0) {
				std::string greeting;
				read_until(fd, greeting, "\n");
				close(fd);
				return;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		error = "the daemon did not start: " + qlx;
	}

	~daemon_child()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
		const std::string rm = "rm -rf '" + dir + "'";
		if (system(rm.c_str()) != 0)
			g_warning("could not remove %s", dir.c_str());
	}

	long rss_kib() const
	{
		char *text = nullptr;
		const std::string path = "/proc/" + std::to_string(pid) + "/status";
		if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
			return 0;
		const char *line = strstr(text, "VmRSS:");
		const long kib = line != nullptr ? strtol(line + 6, nullptr, 10) : 0;
		g_free(text);
		return kib;
	}
};

daemon_child &web_daemon()
{
	static daemon_child d(true);
	return d;
}

template <typename Send>
void round_trips(benchmark::State &state, int fd, Send send_status)
{
	std::string buffer;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		if (!send_status() || !read_until(fd, buffer, "\nOK\n")) {
			state.SkipWithError("the round trip failed");
			return;
		}
		state.SetIterationTime(
		        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
	}
	state.SetItemsProcessed(state.iterations());
}

void web_status(benchmark::State &state)
{
	daemon_child &d = web_daemon();
	ws_conn ws;
	if (!d.error.empty() || !ws.open(d.http_port)) {
		state.SkipWithError("no WebSocket");
		return;
	}
	round_trips(state, ws.fd, [&] { return ws.send_text("status\n"); });
}

void web_status_baseline(benchmark::State &state)
{
	daemon_child &d = web_daemon();
	const int fd = d.error.empty() ? qlx::bench::connect_loopback(d.port) : -1;
	std::string greeting;
	if (fd < 0 || !read_until(fd, greeting, "\n")) {
		state.SkipWithError("no TCP connection");
		return;
	}
	round_trips(state, fd, [&] { return send_all(fd, "status\n"); });
	close(fd);
}

// Resident memory once start-up has settled, in KiB, reported as milliseconds.
void report_rss(benchmark::State &state, const daemon_child &d)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const long kib = d.rss_kib();
	for (auto _ : state)
		state.SetIterationTime(double(kib) / 1000.0);
	state.counters["rss_kib"] = double(kib);
}

void web_rss(benchmark::State &state)
{
	daemon_child d(true);
	std::vector<std::unique_ptr<ws_conn>> clients;
	for (int i = 0; i < 10 && d.error.empty(); ++i) {
		auto c = std::make_unique<ws_conn>();
		if (!c->open(d.http_port) || !c->send_text("idle\n")) {
			state.SkipWithError("no WebSocket");
			return;
		}
		clients.push_back(std::move(c));
	}
	report_rss(state, d);
}

void web_rss_baseline(benchmark::State &state)
{
	daemon_child d(false);
	if (!d.error.empty()) {
		state.SkipWithError(d.error.c_str());
		return;
	}
	report_rss(state, d);
}

BENCHMARK(web_status)->Name("web_status")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(web_status_baseline)
        ->Name("web_status/baseline")
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(web_rss)->Name("web_rss")->UseManualTime()->Iterations(1)->Unit(
        benchmark::kMillisecond);
BENCHMARK(web_rss_baseline)
        ->Name("web_rss/baseline")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	return qlx::bench::run_daemon_benchmarks(argc, argv);
}
