// harness.h — runs the real qlx binary in a temporary directory for end-to-end tests,
// and a small client for its line protocol. Every wait is bounded by a time-out.
//
//	daemon_process d;
//	const unsigned port = pick_free_port();      // tests run in parallel
//	const auto conf = d.write_config("port \"" + std::to_string(port) + "\"\n" +
//					 "bind_to_address \"127.0.0.1\"\n");
//	ASSERT_TRUE(d.start_with_config(conf));      // --no-daemon --stdout conf
//	ASSERT_TRUE(d.wait_for_tcp(port)) << d.err();
//	line_client c;
//	ASSERT_TRUE(c.connect_tcp(port));            // c.greeting() == "OK QLX 0.16.0"
//	EXPECT_EQ(c.command("ping"), "OK\n");
//	ASSERT_TRUE(d.send_signal(SIGTERM));
//	EXPECT_TRUE(d.wait_exit().exited_with(0));
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlx::test {

using std::chrono::milliseconds;
inline constexpr milliseconds default_timeout{10000};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(std::string_view name) const;

private:
	std::string path_;
};

// How a process ended, with what it wrote.
struct process_result {
	bool timed_out = false; // it did not end in time and was killed with SIGKILL
	bool exited = false;    // it called exit (status holds the code)
	int status = -1;        // exit code when exited
	int signal = 0;         // terminating signal otherwise
	std::string out;        // everything written to standard output
	std::string err;        // everything written to standard error

	bool exited_with(int code) const { return !timed_out && exited && status == code; }
};

// The "key: value" lines of a response, by key.
using status_map = std::map<std::string, std::string>;
status_map parse(const std::string &response);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view text);
bool copy_file(const std::string &from, const std::string &to);
bool file_exists(const std::string &path);

// A blocking TCP connection to the loopback port, or -1; `rcvbuf` > 0 sets the receive
// buffer before connecting, so that the window the peer sees is that small.
int connect_tcp_once(unsigned port, int rcvbuf = 0);

// The emulated SMP86xx plug-in of the build under test (QLX_BUILD_DIR); empty, with the
// reason in `*missing`, when it is not there.
std::string chip_plugin_path(std::string *missing);

// PCM as an output received it, less the 4096-byte chunks of silence that the player
// sends while a decoder starts (the test songs have no such run of zeros of their own).
std::string without_silence(const std::string &data);

// A loopback TCP port that was free a moment ago (bound to port 0 and released).
unsigned pick_free_port();

// Path of the daemon under test: $QLX_BINARY, else <build>/qlx beside <build>/tests.
std::string qlx_binary();

// One daemon process with its own temporary directory. Standard output and error go
// to files in that directory; standard input is /dev/null; the working directory is
// that directory, it leads a process group of its own, and core dumps are off (fatal
// errors abort). The destructor kills
// (SIGKILL) and reaps whatever is still running, detached daemons included (the test
// process becomes their sub-reaper).
class daemon_process {
public:
	daemon_process();
	~daemon_process();
	daemon_process(const daemon_process &) = delete;
	daemon_process &operator=(const daemon_process &) = delete;

	const std::string &dir() const { return dir_.path(); }
	std::string path(std::string_view name) const { return dir_ / name; }

	// Writes `text` as dir()/name and returns the path.
	std::string write(std::string_view name, std::string_view text) const;
	// A configuration without a listener setting gets this daemon's own loopback
	// port appended (tests run in parallel), so only tests of the defaults use 6600.
	std::string write_config(std::string_view text) const;
	// The listener lines of this daemon: "bind_to_address" 127.0.0.1 and port().
	std::string listener() const;
	// An "audio_output" block of the null output, appended by write_config when the
	// text has none (without one the daemon finds no device and stops).
	static std::string null_output();
	unsigned port() const { return port_; }

	// Environment for the next start: HOME defaults to dir(), so no configuration in
	// the real home directory is found. An empty optional removes the variable.
	void set_env(const std::string &name, std::optional<std::string> value);

	// Starts qlx with exactly `args` (argv[0] excluded). False when it could not spawn.
	bool start(const std::vector<std::string> &args);
	// Starts "--no-daemon --stdout <config_path>".
	bool start_with_config(const std::string &config_path);

	pid_t pid() const { return pid_; }
	bool running() const { return pid_ > 0; }

	std::string out() const; // standard output so far
	std::string err() const; // standard error so far

	bool wait_for_file(const std::string &path, milliseconds timeout = default_timeout) const;
	bool wait_for_file_gone(const std::string &path,
	                        milliseconds timeout = default_timeout) const;
	// Waits until standard error (or output) contains `text`.
	bool wait_for_err(std::string_view text, milliseconds timeout = default_timeout) const;
	bool wait_for_out(std::string_view text, milliseconds timeout = default_timeout) const;
	// Waits until `path` contains `text`.
	static bool wait_for_text(const std::string &path, std::string_view text,
	                          milliseconds timeout = default_timeout);
	// Waits until a connection to 127.0.0.1:port or to the local socket succeeds.
	static bool wait_for_tcp(unsigned port, milliseconds timeout = default_timeout);
	static bool wait_for_local(const std::string &socket_path,
	                           milliseconds timeout = default_timeout);

	bool send_signal(int sig) const;

	// Waits for the process to end; on time-out kills it (SIGKILL), reaps it and sets
	// timed_out. The result also carries all of its output.
	process_result wait_exit(milliseconds timeout = default_timeout);

	// start() followed by wait_exit().
	process_result run(const std::vector<std::string> &args,
	                   milliseconds timeout = default_timeout);

	// Takes charge of another process (a detached daemon, known from its pid file,
	// re-parented to the test process): the destructor kills and reaps it too while
	// it is an unreaped child.
	void adopt(pid_t pid) { adopted_.push_back(pid); }
	// Waits for an adopted (or any child) process to end.
	static process_result wait_pid(pid_t pid, milliseconds timeout = default_timeout);

private:
	temp_dir dir_;
	unsigned port_ = pick_free_port();
	std::map<std::string, std::optional<std::string>> env_;
	pid_t pid_ = -1;
	std::vector<pid_t> adopted_;
	std::string out_path_, err_path_;
};

// Reads a decimal pid from a pid file; -1 when there is none.
pid_t read_pid_file(const std::string &path);
// True while a process with this pid exists (and is not a zombie).
bool process_alive(pid_t pid);
// Waits until the process has a handler installed for `sig` (SigCgt in /proc), the
// readiness mark for signal tests when the daemon offers no socket.
bool wait_signal_caught(pid_t pid, int sig, milliseconds timeout = default_timeout);
// The text after "Name:" in /proc/<pid>/status ("Uid", "Gid", "Groups", "SigIgn"...),
// without surrounding blanks; empty when the process or the field does not exist.
std::string proc_status_field(pid_t pid, std::string_view name);

// A client of the line protocol over TCP or a local socket.
class line_client {
public:
	line_client() = default;
	~line_client();
	line_client(const line_client &) = delete;
	line_client &operator=(const line_client &) = delete;

	// Connect and read the greeting line; false when either fails in time.
	bool connect_tcp(unsigned port, milliseconds timeout = default_timeout);
	bool connect_local(const std::string &socket_path, milliseconds timeout = default_timeout);
	const std::string &greeting() const { return greeting_; }
	bool connected() const { return fd_ >= 0; }
	void close();

	bool send_raw(std::string_view data);
	// Sends `line` plus "\n" and reads the response up to and including a line "OK" or
	// a line starting with "ACK". Empty optional on time-out or a closed connection.
	std::optional<std::string> command(std::string_view line,
	                                   milliseconds timeout = default_timeout);
	// Reads up to the next response end (as command() does) without sending.
	std::optional<std::string> read_response(milliseconds timeout = default_timeout);
	// One line without its "\n"; empty optional on time-out or end of stream.
	std::optional<std::string> read_line(milliseconds timeout = default_timeout);
	// True when the peer closed the connection within the time-out.
	bool wait_closed(milliseconds timeout = default_timeout);

private:
	bool finish_connect(milliseconds timeout);

	int fd_ = -1;
	std::string buffer_;
	std::string greeting_;
};

} // namespace qlx::test
