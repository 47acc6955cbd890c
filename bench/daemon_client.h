// daemon_client.h — what the benchmarks that run the real daemon share: starting it,
// a line-protocol client of its local socket, and its CPU time read from /proc.
#pragma once
#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace qlx::bench {

// "qlx --no-daemon --stdout conf" as a child, its output in `log`; -1 when fork failed.
inline pid_t spawn_daemon(const std::string &qlx, const std::string &conf,
                          const std::string &log)
{
	const pid_t pid = fork();
	if (pid == 0) {
		const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (out >= 0) {
			dup2(out, 1);
			dup2(out, 2);
		}
		execl(qlx.c_str(), qlx.c_str(), "--no-daemon", "--stdout", conf.c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	return pid;
}

// utime + stime of a process, in seconds; negative when it cannot be read.
inline double daemon_cpu_seconds(pid_t pid)
{
	gchar *contents = nullptr;
	if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &contents,
	                         nullptr, nullptr))
		return -1;
	const std::string stat = contents;
	g_free(contents);
	const size_t paren = stat.rfind(')');
	if (paren == std::string::npos)
		return -1;
	// Fields after the command name start at the third, the state; utime is the 14th.
	const char *p = stat.c_str() + paren + 1;
	unsigned long long utime = 0, stime = 0;
	if (sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
	           &stime) != 2)
		return -1;
	return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One line-protocol connection to the daemon's local socket.
class client {
public:
	~client()
	{
		if (fd >= 0)
			close(fd);
	}

	bool connect_to(const std::string &path)
	{
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return false;
		sockaddr_un sun{};
		sun.sun_family = AF_UNIX;
		if (path.size() >= sizeof(sun.sun_path))
			return false;
		memcpy(sun.sun_path, path.c_str(), path.size() + 1);
		if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0) {
			close(fd);
			fd = -1;
			return false;
		}
		const auto greeting = read_line();
		return greeting && greeting->rfind("OK ", 0) == 0;
	}

	// connect_to, tried again for up to ten seconds while the daemon starts.
	bool connect_waiting(const std::string &path)
	{
		for (int i = 0; i < 1000; ++i) {
			if (connect_to(path))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}

	// The whole response, ending with its "OK" or "ACK" line; nullopt when the connection
	// broke.
	std::optional<std::string> command(const std::string &line)
	{
		const std::string out = line + "\n";
		if (write(fd, out.data(), out.size()) != ssize_t(out.size()))
			return std::nullopt;
		std::string response;
		for (;;) {
			const auto l = read_line();
			if (!l)
				return std::nullopt;
			response += *l + "\n";
			if (*l == "OK" || l->rfind("ACK ", 0) == 0)
				return response;
		}
	}

private:
	std::optional<std::string> read_line()
	{
		for (;;) {
			const size_t nl = pending.find('\n');
			if (nl != std::string::npos) {
				std::string line = pending.substr(0, nl);
				pending.erase(0, nl + 1);
				return line;
			}
			char buffer[4096];
			const ssize_t n = read(fd, buffer, sizeof(buffer));
			if (n <= 0)
				return std::nullopt;
			pending.append(buffer, size_t(n));
		}
	}

	int fd = -1;
	std::string pending;
};

inline std::string field(const std::string &response, const std::string &key)
{
	const std::string prefix = key + ": ";
	size_t at = response.rfind("\n" + prefix);
	if (at != std::string::npos)
		++at;
	else if (response.rfind(prefix, 0) == 0)
		at = 0;
	else
		return {};
	const size_t start = at + prefix.size();
	return response.substr(start, response.find('\n', start) - start);
}

// Puts the manual time (the daemon's CPU or wall-clock time) of the benchmarks measured
// that way into the CPU column, and drops "manual_time" and "process_time" from every
// name, so that each figure pairs with its baseline.
template <class Base> class daemon_cpu_reporter : public Base {
public:
	void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run> &reports) override
	{
		std::vector<benchmark::BenchmarkReporter::Run> moved = reports;
		for (auto &run : moved) {
			if (run.run_name.time_type == "manual_time")
				run.cpu_accumulated_time = run.real_accumulated_time;
			run.run_name.time_type.clear();
		}
		Base::ReportRuns(moved);
	}
};

// main() of a program whose manual-time figures are the daemon's.
inline int run_daemon_benchmarks(int argc, char **argv)
{
	// A file reporter given without --benchmark_out stops the library.
	bool to_file = false;
	for (int i = 1; i < argc; ++i)
		to_file = to_file || strncmp(argv[i], "--benchmark_out=", 16) == 0;

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	daemon_cpu_reporter<benchmark::ConsoleReporter> display;
	daemon_cpu_reporter<benchmark::JSONReporter> file;
	benchmark::RunSpecifiedBenchmarks(&display, to_file ? &file : nullptr);
	benchmark::Shutdown();
	return 0;
}

} // namespace qlx::bench
