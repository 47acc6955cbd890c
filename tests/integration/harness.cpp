// harness.cpp — spawning, watching and reaping the daemon under test; the line client.
#include "integration/harness.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the daemon as a child process in a temporary directory and talks to it over TCP or a local
// socket. A test writes a config, starts the daemon, waits for a sign of readiness, exchanges
// lines through the client, then signals the process and collects its status and logs. Waits on
// files, ports and processes go through one polling helper, while the client waits on its socket
// with poll() against a deadline. The process id held by the daemon object ties starting,
// signalling, waiting and destruction together: it is set by a successful fork and cleared once
// the process is reaped.
extern char **environ;

namespace qlx::test {

namespace {

using clock = std::chrono::steady_clock;
// The pause between two checks, and so roughly how late a wait can notice that its condition
// holds.
constexpr milliseconds poll_interval{10};

// Polls `done` until it holds or the time-out passes; checks once more at the end.
template <typename F> bool poll_until(F done, milliseconds timeout)
{
	// With a zero time-out the loop is skipped and the final check still runs, so the condition is
	// tested at least once. The time spent inside done() is not cut short.
	const auto deadline = clock::now() + timeout;
	while (clock::now() < deadline) {
		if (done())
			return true;
		std::this_thread::sleep_for(poll_interval);
	}
	return done();
}

// Never returns a negative number, because poll() takes one as "wait for ever". A passed deadline
// gives 0, which still lets poll() report data that is already there.
int remaining_ms(clock::time_point deadline)
{
	const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
	return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Exit code and signal exclude each other: a process ended by SIGKILL leaves exited untouched and
// sets signal to 9.
void fill_status(process_result &result, int wstatus)
{
	if (WIFEXITED(wstatus)) {
		result.exited = true;
		result.status = WEXITSTATUS(wstatus);
	} else if (WIFSIGNALED(wstatus)) {
		result.signal = WTERMSIG(wstatus);
	}
}

bool try_connect(int fd, const sockaddr *addr, socklen_t len)
{
	return ::connect(fd, addr, len) == 0;
}

} // namespace

// Makes one attempt on the loopback address and returns a descriptor that the caller must close,
// or -1.
int connect_tcp_once(unsigned port, int rcvbuf)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	// Set before connecting, since TCP settles its window scaling during the handshake. Zero or
	// less keeps the system's default size.
	if (rcvbuf > 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(port));
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (!try_connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin))) {
		::close(fd);
		return -1;
	}
	return fd;
}

// Returns the plug-in's path, or an empty string with the reason in *missing, which is written
// only in that case.
std::string chip_plugin_path(std::string *missing)
{
	const char *build = getenv("QLX_BUILD_DIR");
	const std::string plugin =
	        std::string(build != nullptr ? build : "") + "/smp86xx_output/smp86xx_output.so";
	// The null test is needed on its own: without the variable the path would start at the file
	// system's root.
	if (build == nullptr || access(plugin.c_str(), R_OK) != 0) {
		*missing = "no plug-in " + plugin;
		return {};
	}
	return plugin;
}

namespace {

// Like connect_tcp_once(), one attempt whose descriptor belongs to the caller.
int connect_local_once(const std::string &path)
{
	sockaddr_un sun{};
	// A path as long as sun_path is refused too, because the copy below includes the terminating
	// zero. With Linux's 108 bytes the longest path accepted has 107.
	if (path.size() >= sizeof(sun.sun_path))
		return -1;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, path.c_str(), path.size() + 1);
	if (!try_connect(fd, reinterpret_cast<const sockaddr *>(&sun), sizeof(sun))) {
		::close(fd);
		return -1;
	}
	return fd;
}

// "OK" must be the whole line, while "ACK" need only begin it, since the error's details follow on
// the same line.
bool is_response_end(const std::string &line)
{
	return line == "OK" || line.rfind("ACK", 0) == 0;
}

} // namespace

temp_dir::temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string templ =
	        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/qlx-test-XXXXXX";
	// mkdtemp() replaces the X characters in place, so it needs a writable, zero-terminated copy;
	// the final name is read back from the same buffer.
	std::vector<char> buffer(templ.begin(), templ.end());
	buffer.push_back(0);
	if (mkdtemp(buffer.data()) == nullptr)
		throw std::runtime_error(std::string("mkdtemp failed: ") + strerror(errno));
	path_ = buffer.data();
}

temp_dir::~temp_dir()
{
	// The error_code overload keeps a failed removal from throwing out of the destructor; the
	// error is dropped.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::operator/(std::string_view name) const
{
	return path_ + "/" + std::string(name);
}

// An empty source counts as a failure as well, because inserting a stream buffer that yields no
// characters sets the output's failbit.
bool copy_file(const std::string &from, const std::string &to)
{
	std::ifstream in(from, std::ios::binary);
	std::ofstream out(to, std::ios::binary);
	out << in.rdbuf();
	return in.good() && out.good();
}

// Splits at the first ": " only, so "file: a: b" gives the key "file" and the value "a: b". Lines
// without the separator, such as the closing "OK", are left out.
status_map parse(const std::string &response)
{
	status_map map;
	std::istringstream in(response);
	std::string line;
	while (std::getline(in, line)) {
		const size_t colon = line.find(": ");
		if (colon != std::string::npos)
			map.emplace(line.substr(0, colon), line.substr(colon + 2));
	}
	return map;
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file. The
// polling waits rely on this, as a log may not exist yet.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_file(const std::string &path, std::string_view text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool file_exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// Cuts each run of zero bytes to its length modulo 4096, which removes whole blocks of silence but
// keeps zeros belonging to the sound. Ten zeros of a song followed by 4096 of silence make a run
// of 4106, of which 10 stay. A song with 4096 or more zeros in a row would be shortened too.
std::string without_silence(const std::string &data)
{
	constexpr size_t SILENCE = 4096;
	std::string out;
	size_t i = 0;
	while (i < data.size()) {
		if (data[i] != '\0') {
			out += data[i++];
			continue;
		}
		size_t run = 0;
		while (i + run < data.size() && data[i + run] == '\0')
			++run;
		out.append(run % SILENCE, '\0');
		i += run;
	}
	return out;
}

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back. The
// socket is closed before returning so that another program can bind the number; 0 means failure.
unsigned pick_free_port()
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	unsigned port = 0;
	if (bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin)) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
		port = ntohs(sin.sin_port);
	::close(fd);
	return port;
}

std::string qlx_binary()
{
	const char *binary = getenv("QLX_BINARY");
	if (binary != nullptr && *binary != 0)
		return binary;
	// Without the variable: the daemon beside the tests folder of the build tree
	// (<build>/tests/integration and <build>/qlx).
	std::error_code ec;
	const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
	if (ec)
		return "";
	const auto candidate = self.parent_path().parent_path() / "qlx";
	return std::filesystem::exists(candidate, ec) ? candidate.string() : "";
}

pid_t read_pid_file(const std::string &path)
{
	const std::string text = read_file(path);
	char *end = nullptr;
	const long pid = strtol(text.c_str(), &end, 10);
	// Text without a leading number leaves end at the start. Zero and negative values are refused
	// because kill() takes them as process groups, not as one process.
	if (end == text.c_str() || pid <= 0)
		return -1;
	return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid)
{
	if (pid <= 0 || kill(pid, 0) != 0)
		return false;
	// A zombie still answers kill(); its state letter in /proc says it is gone.
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// The program name stands in parentheses and may itself contain ")", so the last one is
	// searched for. In "12 (a) b) Z 1" the state is the letter two places after it. If the file
	// gives no state, the answer of kill() stands.
	const auto paren = stat.rfind(')');
	return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

std::string proc_status_field(pid_t pid, std::string_view name)
{
	std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
	std::string line;
	while (std::getline(status, line)) {
		// The colon must follow the name directly, so that asking for "Sig" does not match the
		// "SigCgt" line.
		if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
		    line[name.size()] != ':')
			continue;
		const auto first = line.find_first_not_of(" \t", name.size() + 1);
		if (first == std::string::npos)
			return {};
		const auto last = line.find_last_not_of(" \t");
		return line.substr(first, last - first + 1);
	}
	return {};
}

// Lets a test hold back a signal until the process has installed its handler; sent earlier, the
// signal would have its default effect.
bool wait_signal_caught(pid_t pid, int sig, milliseconds timeout)
{
	return poll_until(
	        [&] {
		        const std::string mask = proc_status_field(pid, "SigCgt");
		        if (mask.empty())
			        return false;
		        // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, so a
		        // mask of 4000 means it is caught.
		        const unsigned long long bits = strtoull(mask.c_str(), nullptr, 16);
		        return (bits >> (sig - 1) & 1) != 0;
	        },
	        timeout);
}

daemon_process::daemon_process()
{
	// A detached daemon is re-parented to us instead of init, so it can be reaped.
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	out_path_ = path("stdout.log");
	err_path_ = path("stderr.log");
	// Keeps the daemon away from the home directory of the user running the tests; set_env() can
	// still replace it.
	env_["HOME"] = dir();
}

daemon_process::~daemon_process()
{
	// Still set only when the test has not called wait_exit(), for example after a failed
	// assertion.
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	for (pid_t pid : adopted_) {
		// Only a child not yet reaped: its pid cannot have been given to another
		// process in the meantime.
		siginfo_t info{};
		// WNOWAIT looks without reaping and WNOHANG does not block, so the call succeeds for a
		// running child as well as an ended one. It fails once the child has been reaped, and then
		// no signal is sent.
		if (pid <= 0 ||
		    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
			continue;
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

std::string daemon_process::write(std::string_view name, std::string_view text) const
{
	const std::string file = path(name);
	write_file(file, text);
	return file;
}

std::string daemon_process::listener() const
{
	return "bind_to_address \"127.0.0.1\"\nport \"" + std::to_string(port_) + "\"\n";
}

std::string daemon_process::null_output()
{
	return "audio_output {\n\ttype \"null\"\n\tname \"test\"\n}\n";
}

// Adds a listener and a null output unless the text already has its own. The test is a plain
// substring search, so setting only the port also suppresses the added address. The file name is
// fixed: a second call overwrites the first config.
std::string daemon_process::write_config(std::string_view text) const
{
	const bool has_listener = text.find("bind_to_address") != std::string_view::npos ||
	                          text.find("port ") != std::string_view::npos;
	std::string conf(text);
	if (!has_listener) {
		// Appended, so the line numbers of the test's own settings stay as written.
		if (!conf.empty() && conf.back() != '\n')
			conf += '\n';
		conf += listener();
	}
	if (text.find("audio_output") == std::string_view::npos) {
		if (!conf.empty() && conf.back() != '\n')
			conf += '\n';
		conf += null_output();
	}
	return write("qlx.conf", conf);
}

void daemon_process::set_env(const std::string &name, std::optional<std::string> value)
{
	// An empty optional removes the variable: start() skips the inherited entry for every name
	// found here and adds back only those with a value.
	env_[name] = std::move(value);
}

// True means only that the fork worked. A failed chdir or exec shows up later as exit status 126
// or 127, so callers wait for a port, a file or some text before going on.
bool daemon_process::start(const std::vector<std::string> &args)
{
	if (pid_ > 0)
		return false;
	const std::string binary = qlx_binary();
	if (binary.empty())
		return false;

	// Everything the child needs is prepared before fork: after it only
	// async-signal-safe calls are made.
	std::vector<std::string> env_strings;
	for (char **e = environ; *e != nullptr; ++e) {
		std::string_view entry(*e);
		const std::string name(entry.substr(0, entry.find('=')));
		if (env_.count(name) == 0)
			env_strings.emplace_back(entry);
	}
	for (const auto &[name, value] : env_)
		if (value)
			env_strings.push_back(name + "=" + *value);

	// Pointers are taken only after env_strings is complete, because growing the vector could move
	// the strings and leave them dangling.
	std::vector<char *> envp;
	for (auto &s : env_strings)
		envp.push_back(s.data());
	envp.push_back(nullptr);

	std::vector<std::string> arg_strings{binary};
	arg_strings.insert(arg_strings.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &s : arg_strings)
		argv.push_back(s.data());
	argv.push_back(nullptr);

	const char *work_dir = dir().c_str();
	const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	// Truncated on each start, so out() and err() show the latest run alone. O_CLOEXEC does not
	// reach the copies made by dup2(), so the daemon inherits just descriptors 0, 1 and 2.
	const int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
		for (int fd : {in_fd, out_fd, err_fd})
			if (fd >= 0)
				::close(fd);
		return false;
	}

	const pid_t pid = fork();
	if (pid == 0) {
		// Its own process group: nothing it signals as a group reaches the tests.
		setpgid(0, 0);
		dup2(in_fd, 0);
		dup2(out_fd, 1);
		dup2(err_fd, 2);
		// Blocked signals and an ignored SIGPIPE both survive exec, so the daemon would otherwise
		// inherit them from the test program.
		sigset_t all;
		sigemptyset(&all);
		sigprocmask(SIG_SETMASK, &all, nullptr);
		signal(SIGPIPE, SIG_DFL);
		const rlimit no_core{0, 0};
		setrlimit(RLIMIT_CORE, &no_core);
		if (chdir(work_dir) != 0)
			_exit(126);
		execve(argv[0], argv.data(), envp.data());
		_exit(127);
	}

	::close(in_fd);
	::close(out_fd);
	::close(err_fd);
	if (pid < 0)
		return false;
	pid_ = pid;
	return true;
}

bool daemon_process::start_with_config(const std::string &config_path)
{
	return start({"--no-daemon", "--stdout", config_path});
}

std::string daemon_process::out() const
{
	return read_file(out_path_);
}

std::string daemon_process::err() const
{
	return read_file(err_path_);
}

bool daemon_process::wait_for_file(const std::string &file, milliseconds timeout) const
{
	return poll_until([&] { return file_exists(file); }, timeout);
}

bool daemon_process::wait_for_file_gone(const std::string &file, milliseconds timeout) const
{
	return poll_until([&] { return !file_exists(file); }, timeout);
}

bool daemon_process::wait_for_text(const std::string &file, std::string_view text,
                                   milliseconds timeout)
{
	return poll_until([&] { return read_file(file).find(text) != std::string::npos; }, timeout);
}

bool daemon_process::wait_for_err(std::string_view text, milliseconds timeout) const
{
	return wait_for_text(err_path_, text, timeout);
}

bool daemon_process::wait_for_out(std::string_view text, milliseconds timeout) const
{
	return wait_for_text(out_path_, text, timeout);
}

// Each probe is a real connection that is closed at once, so the daemon sees a client come and go
// before the test's own connects.
bool daemon_process::wait_for_tcp(unsigned port, milliseconds timeout)
{
	return poll_until(
	        [port] {
		        const int fd = connect_tcp_once(port);
		        if (fd < 0)
			        return false;
		        ::close(fd);
		        return true;
	        },
	        timeout);
}

bool daemon_process::wait_for_local(const std::string &socket_path, milliseconds timeout)
{
	return poll_until(
	        [&] {
		        const int fd = connect_local_once(socket_path);
		        if (fd < 0)
			        return false;
		        ::close(fd);
		        return true;
	        },
	        timeout);
}

bool daemon_process::send_signal(int sig) const
{
	// The check matters because pid_ is -1 when nothing runs, and kill() with -1 addresses every
	// process it may signal.
	return pid_ > 0 && kill(pid_, sig) == 0;
}

process_result daemon_process::wait_pid(pid_t pid, milliseconds timeout)
{
	process_result result;
	int wstatus = 0;
	const bool ended = poll_until(
	        [&] {
		        const pid_t r = waitpid(pid, &wstatus, WNOHANG);
		        // ECHILD means there is no such child left to wait for, so polling on would only
		        // use up the time-out.
		        return r == pid || (r < 0 && errno == ECHILD);
	        },
	        timeout);
	if (!ended) {
		// The kill and the blocking wait leave no process behind. The result then carries
		// timed_out along with the status the process ended with.
		result.timed_out = true;
		kill(pid, SIGKILL);
		waitpid(pid, &wstatus, 0);
	}
	fill_status(result, wstatus);
	return result;
}

process_result daemon_process::wait_exit(milliseconds timeout)
{
	process_result result;
	if (pid_ <= 0)
		return result;
	result = wait_pid(pid_, timeout);
	// Clearing the id allows another start() and keeps the destructor from signalling a number
	// that may have been given to a new process.
	pid_ = -1;
	result.out = out();
	result.err = err();
	return result;
}

// A failed start is reported through err, with the exit fields at their defaults, so a test that
// prints err shows the cause.
process_result daemon_process::run(const std::vector<std::string> &args, milliseconds timeout)
{
	if (!start(args)) {
		process_result failed;
		failed.err = "could not start \"" + qlx_binary() + "\" (is QLX_BINARY set?)";
		return failed;
	}
	return wait_exit(timeout);
}

line_client::~line_client()
{
	close();
}

void line_client::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	// Bytes left from the old connection must not be read as the start of the next one's greeting.
	buffer_.clear();
}

// Takes the server's first line off the stream, so that the first command's response does not
// begin with it. Without a greeting in time the connection is closed.
bool line_client::finish_connect(milliseconds timeout)
{
	auto line = read_line(timeout);
	if (!line) {
		close();
		return false;
	}
	greeting_ = *line;
	return true;
}

bool line_client::connect_tcp(unsigned port, milliseconds timeout)
{
	close();
	// One deadline covers both connecting and the greeting: if connecting takes 300 ms of 1000,
	// about 700 remain for the line.
	const auto deadline = clock::now() + timeout;
	poll_until([&] { return (fd_ = connect_tcp_once(port)) >= 0; }, timeout);
	return fd_ >= 0 && finish_connect(milliseconds{remaining_ms(deadline)});
}

bool line_client::connect_local(const std::string &socket_path, milliseconds timeout)
{
	close();
	const auto deadline = clock::now() + timeout;
	poll_until([&] { return (fd_ = connect_local_once(socket_path)) >= 0; }, timeout);
	return fd_ >= 0 && finish_connect(milliseconds{remaining_ms(deadline)});
}

bool line_client::send_raw(std::string_view data)
{
	while (!data.empty()) {
		// MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a
		// SIGPIPE that would end the test program. send() may take only part of the data, hence
		// the loop.
		const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

std::optional<std::string> line_client::read_line(milliseconds timeout)
{
	if (fd_ < 0)
		return std::nullopt;
	const auto deadline = clock::now() + timeout;
	while (true) {
		// The buffer is searched before polling, since one recv() may have brought several lines.
		// After a time-out a partial line stays there and the next call continues it.
		const auto newline = buffer_.find('\n');
		if (newline != std::string::npos) {
			std::string line = buffer_.substr(0, newline);
			buffer_.erase(0, newline + 1);
			return line;
		}
		pollfd pfd{fd_, POLLIN, 0};
		const int ready = poll(&pfd, 1, remaining_ms(deadline));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return std::nullopt;
		char chunk[4096];
		const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return std::nullopt;
		buffer_.append(chunk, static_cast<size_t>(n));
	}
}

// Returns all lines up to and including the closing one, each with its newline. The time-out
// covers the whole response; if it passes, the lines already taken are lost.
std::optional<std::string> line_client::read_response(milliseconds timeout)
{
	const auto deadline = clock::now() + timeout;
	std::string response;
	while (true) {
		auto line = read_line(milliseconds{remaining_ms(deadline)});
		if (!line)
			return std::nullopt;
		response += *line;
		response += '\n';
		if (is_response_end(*line))
			return response;
	}
}

std::optional<std::string> line_client::command(std::string_view line, milliseconds timeout)
{
	std::string data(line);
	data += '\n';
	if (!send_raw(data))
		return std::nullopt;
	return read_response(timeout);
}

// Waits for the peer to close, reading what still arrives. A receive error such as a reset counts
// as closed. On success close() also empties the buffer; after a time-out the received bytes
// remain for read_line().
bool line_client::wait_closed(milliseconds timeout)
{
	if (fd_ < 0)
		return true;
	const auto deadline = clock::now() + timeout;
	while (true) {
		pollfd pfd{fd_, POLLIN, 0};
		const int ready = poll(&pfd, 1, remaining_ms(deadline));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return false;
		char chunk[4096];
		const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			close();
			return true;
		}
		buffer_.append(chunk, static_cast<size_t>(n));
	}
}

} // namespace qlx::test
