// daemon_test.cpp — the daemon as a real process: command line, configuration lookup,
// logging, signals, the pid file, user switching and the buffer settings.
#include "integration/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx::test {
namespace {

// Runs the daemon binary as a separate process and judges it from outside: exit status, console
// output, log and pid files, and what /proc tells about it. A test writes a configuration into the
// process's own temporary directory, starts it, waits for a sign of readiness such as the pid file
// or an installed signal handler, and ends it with a signal. Fatal errors are told apart by how
// the process ends: some exit with status 1, others abort on a signal. Tables of cases start a new
// process for each row, so no state carries over.
std::string setting(std::string_view name, std::string_view value)
{
	return std::string(name) + " \"" + std::string(value) + "\"\n";
}

// A fatal error logs and aborts: the process ends on a signal, not with exit().
bool aborted(const process_result &r)
{
	// A timeout does not count, so a daemon that hangs is not mistaken for one that aborted.
	return !r.timed_out && !r.exited && r.signal != 0;
}

// Once the SIGTERM handler is in, start-up has reached the main loop's doorstep; the
// signal is then answered with an orderly shutdown.
process_result stop_with(daemon_process &d, int sig = SIGTERM)
{
	if (!wait_signal_caught(d.pid(), sig)) {
		// Without a handler the signal would kill the process outright. It is not sent; what the
		// process has written so far goes into the failure message instead.
		auto r = d.wait_exit(milliseconds{0});
		ADD_FAILURE() << "no handler for signal " << sig << "; stderr:\n" << r.err;
		return r;
	}
	EXPECT_TRUE(d.send_signal(sig));
	return d.wait_exit();
}

// The kernel prints these masks in hexadecimal, with signal n at bit n - 1: SIGPIPE is 13, so it
// is bit 12, or 1000 in hex.
bool signal_in_mask(const std::string &hex_mask, int sig)
{
	return (strtoull(hex_mask.c_str(), nullptr, 16) >> (sig - 1) & 1) != 0;
}

TEST(daemon, version_report_lists_every_family_and_reads_no_configuration)
{
	for (const char *flag : {"--version", "-V"}) {
		SCOPED_TRACE(flag);
		daemon_process d;
		// --version must not get as far as reading the configuration.
		d.write(".qlxconf", "not a configuration\n");
		const auto r = d.run({flag});
		ASSERT_TRUE(r.exited_with(0)) << r.err;

		// Searching backwards from position 0 can match only there, so this tests how the output
		// starts.
		EXPECT_EQ(r.out.rfind("qlx (QLX: Quillo) 0.16~git \n\n", 0), 0u) << r.out;
		EXPECT_NE(r.out.find("GNU General Public License version 2 or later"),
		          std::string::npos);
		// Each search begins at the previous heading, so the headings must be present and also in
		// this order. A missing one leaves the position alone, and the rest are still checked.
		size_t at = 0;
		for (const char *heading :
		     {"\n\nSupported decoders:\n\n", "\nSupported outputs:\n\n",
		      "\nSupported archives:\n\n", "\nSupported protocols:\n\n"}) {
			const size_t found = r.out.find(heading, at);
			EXPECT_NE(found, std::string::npos) << heading << " in\n" << r.out;
			if (found != std::string::npos)
				at = found;
		}
		// The decoders in their lookup order.
		EXPECT_NE(r.out.find("\n\n[mad] mp3 mp2\n[vorbis] ogg oga\n[oggflac] ogg oga\n"
		                     "[flac] flac\n[audiofile] wav au aiff aif\n"),
		          std::string::npos)
		        << r.out;
		EXPECT_NE(r.out.find("\nSupported archives:\n\nbz2 \n"), std::string::npos) << r.out;
	}
}

TEST(daemon, bad_option_is_fatal)
{
	daemon_process d;
	const auto r = d.run({"--no-daemon", "--bogus"});
	EXPECT_TRUE(aborted(r));
	EXPECT_NE(r.err.find("option parsing failed: Unknown option --bogus"), std::string::npos)
	        << r.err;
}

// Without a configuration every setting is at its default: there is no "audio_output"
// block, and the null output cannot be detected as a device.
TEST(daemon_default_port, starts_with_defaults_without_any_configuration_file)
{
	daemon_process d; // HOME is the empty temporary directory
	const auto r = d.run({"--no-daemon", "--stdout", "--verbose"});
	// The process must end by itself here: with no output available it aborts, so no signal is
	// sent.
	EXPECT_TRUE(aborted(r)) << r.err;
	EXPECT_EQ(r.err.find("loading file"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("No \"audio_output\" defined in config file"), std::string::npos)
	        << r.err;
	EXPECT_NE(r.err.find("Unable to detect an audio device"), std::string::npos) << r.err;
}

TEST(daemon, reads_the_first_candidate_configuration)
{
	struct case_ {
		const char *name;
		bool home_file;       // ~/.qlxconf is a file
		bool home_file_dir;   // ~/.qlxconf is a directory (not a candidate)
		bool dot_dir_file;    // ~/.qlx/qlx.conf
		const char *pid_file; // the pid file written, naming the file read
	};
	// The two files name different pid files, so the one that appears tells which configuration
	// was read.
	const case_ cases[] = {
	        {"only ~/.qlx/qlx.conf", false, false, true, "pid-dot-dir"},
	        {"both", true, false, true, "pid-home"},
	        {"~/.qlxconf is a directory", false, true, true, "pid-dot-dir"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		daemon_process d;
		if (c.home_file)
			d.write(".qlxconf", d.listener() + d.null_output() + setting("pid_file", d.path("pid-home")));
		if (c.home_file_dir) {
			// The name exists but cannot be read as a file, so the search must move on to the next
			// candidate.
			ASSERT_EQ(mkdir(d.path(".qlxconf").c_str(), 0755), 0);
		}
		if (c.dot_dir_file) {
			ASSERT_EQ(mkdir(d.path(".qlx").c_str(), 0755), 0);
			d.write(".qlx/qlx.conf", d.listener() + d.null_output() + setting("pid_file", d.path("pid-dot-dir")));
		}
		// No path is given on the command line, which leaves the daemon to look for its
		// configuration in the home directory.
		ASSERT_TRUE(d.start({"--no-daemon", "--stdout"}));
		EXPECT_TRUE(d.wait_for_file(d.path(c.pid_file))) << d.err();
		const auto r = stop_with(d);
		EXPECT_TRUE(r.exited_with(0)) << r.err;
	}
}

TEST(daemon, broken_first_candidate_is_reported_not_skipped)
{
	daemon_process d;
	d.write(".qlxconf", "bogus \"1\"\n");
	ASSERT_EQ(mkdir(d.path(".qlx").c_str(), 0755), 0);
	// This second candidate is valid. If the daemon fell back to it, the pid file would appear,
	// and its absence is checked at the end.
	d.write(".qlx/qlx.conf", setting("pid_file", d.path("pid")));
	const auto r = d.run({"--no-daemon", "--stdout"});
	EXPECT_TRUE(r.exited_with(1)) << r.err;
	EXPECT_NE(r.err.find("unrecognized parameter in config file at line 1: bogus"),
	          std::string::npos)
	        << r.err;
	EXPECT_FALSE(file_exists(d.path("pid")));
}

TEST(daemon, bad_configuration_exits_with_status_1_and_the_message)
{
	struct case_ {
		const char *text; // nullptr: the file does not exist
		const char *message;
	};
	// These are errors in the configuration itself, which end in a plain exit with status 1 and
	// not in an abort. The repeated "port" must name both lines, the first definition and the
	// second.
	const case_ cases[] = {
	        {"bogus \"1\"\n", "unrecognized parameter in config file at line 1: bogus"},
	        {"port \"1\"\nport \"2\"\n",
	         "config parameter \"port\" is first defined on line 1 and redefined on line 2"},
	        {nullptr, "Failed to open "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		daemon_process d;
		const std::string conf =
		        c.text != nullptr ? d.write_config(c.text) : d.path("missing.conf");
		const auto r = d.run({"--no-daemon", conf});
		EXPECT_TRUE(r.exited_with(1)) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

TEST(daemon, too_many_arguments)
{
	daemon_process d;
	const std::string conf = d.write_config("");
	// The same valid file is given twice, so the number of arguments is the only thing to complain
	// about.
	const auto r = d.run({"--no-daemon", "--stdout", conf, conf});
	EXPECT_TRUE(r.exited_with(1)) << r.err;
	EXPECT_NE(r.err.find("too many arguments"), std::string::npos) << r.err;
}

TEST(daemon_default_port, no_config_ignores_the_path)
{
	daemon_process d;
	// Neither path exists and there are two of them, so the run would stop earlier if the option
	// did not make the daemon ignore them.
	const auto r = d.run({"--no-config", "--no-daemon", "--stderr", "--verbose",
	                      d.path("missing.conf"), d.path("another")});
	EXPECT_NE(r.err.find("Ignoring config, using daemon defaults"), std::string::npos);
	// The defaults hold no output, as without any configuration file.
	EXPECT_NE(r.err.find("Unable to detect an audio device"), std::string::npos) << r.err;
}

TEST(daemon, sigterm_and_sigint_shut_down_and_remove_the_pid_file)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(strsignal(sig));
		daemon_process d;
		const std::string pid_file = d.path("qlx.pid");
		ASSERT_TRUE(d.start_with_config(d.write_config(setting("pid_file", pid_file))));
		ASSERT_TRUE(d.wait_for_file(pid_file)) << d.err();
		// The pid file alone does not prove that the handler for this signal is in place, so both
		// are awaited before the state is examined.
		ASSERT_TRUE(wait_signal_caught(d.pid(), sig));
		// The file holds the decimal pid and a newline, nothing else.
		EXPECT_EQ(read_file(pid_file), std::to_string(d.pid()) + "\n");
		// Writes to closed sockets must fail instead of killing the daemon.
		EXPECT_TRUE(signal_in_mask(proc_status_field(d.pid(), "SigIgn"), SIGPIPE));

		const auto r = stop_with(d, sig);
		EXPECT_TRUE(r.exited_with(0)) << r.err;
		EXPECT_FALSE(file_exists(pid_file));
	}
}

TEST(daemon, kill_option_stops_the_daemon_named_by_the_pid_file)
{
	daemon_process running;
	const std::string pid_file = running.path("qlx.pid");
	const std::string conf = running.write_config(setting("pid_file", pid_file));
	ASSERT_TRUE(running.start_with_config(conf));
	ASSERT_TRUE(running.wait_for_file(pid_file));
	// Before the handler is installed, SIGTERM would kill the daemon by its default action, and
	// the pid file would stay behind.
	ASSERT_TRUE(wait_signal_caught(running.pid(), SIGTERM));

	daemon_process killer;
	// The second process shares only the configuration with the first and finds its target through
	// the pid file named there.
	const auto k = killer.run({"--kill", conf});
	EXPECT_TRUE(k.exited_with(0)) << k.err;

	const auto r = running.wait_exit();
	EXPECT_TRUE(r.exited_with(0)) << r.err;
	EXPECT_FALSE(file_exists(pid_file));
}

TEST(daemon, kill_option_errors_are_fatal)
{
	struct case_ {
		const char *pid_text; // nullptr: no pid file on disk
		bool configured;      // "pid_file" is set
		const char *message;
	};
	// The rows go through the steps in order: no setting, no file, no usable number, and no such
	// process. The last pid is above the highest that Linux hands out, so it can never hit a
	// running process.
	const case_ cases[] = {
	        {nullptr, false, "no pid_file specified in the config file"},
	        {nullptr, true, "unable to open pid file \""},
	        {"garbage\n", true, "unable to read the pid from file \""},
	        // kill(0, ...) would signal the whole process group.
	        {"0\n", true, "unable to read the pid from file \""},
	        {"2147483000\n", true, "unable to kill proccess 2147483000: "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		daemon_process d;
		const std::string pid_file = d.path("qlx.pid");
		if (c.pid_text != nullptr)
			d.write("qlx.pid", c.pid_text);
		const std::string conf =
		        d.write_config(c.configured ? setting("pid_file", pid_file) : "");
		const auto r = d.run({"--kill", conf});
		EXPECT_TRUE(aborted(r)) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

TEST(daemon, sighup_reopens_a_moved_log_file)
{
	daemon_process d;
	const std::string log = d.path("qlx.log");
	const std::string pid_file = d.path("qlx.pid");
	const std::string conf =
	        d.write_config(setting("log_file", log) + setting("pid_file", pid_file));
	// No console option is given, so the messages go to the configured log file once logging is
	// set up.
	ASSERT_TRUE(d.start({"--no-daemon", "--verbose", conf}));
	ASSERT_TRUE(d.wait_for_file(pid_file)) << d.err();
	ASSERT_TRUE(wait_signal_caught(d.pid(), SIGHUP));

	// Up to the switch the console gets the messages, without a time stamp.
	EXPECT_NE(d.err().find("\ndaemon: opening pid file\n"), std::string::npos) << d.err();

	const std::string moved = d.path("qlx.log.1");
	// An open file keeps its identity when renamed, so the daemon goes on writing to the moved
	// file until the signal makes it open the old name again.
	ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
	ASSERT_TRUE(d.send_signal(SIGHUP));
	// The closing message must arrive in the new file, which shows that it was created and is in
	// use. Reading either file before that could miss lines.
	ASSERT_TRUE(daemon_process::wait_for_text(log, "Done cycling log files"))
	        << read_file(moved);

	// The messages about the signal and the start of cycling come before the switch, so they
	// belong in the moved file and must not appear in the new one.
	const std::string old_text = read_file(moved);
	EXPECT_NE(old_text.find("main: got SIGHUP, reopening log files\n"), std::string::npos)
	        << old_text;
	EXPECT_NE(old_text.find("log: Cycling log files...\n"), std::string::npos) << old_text;
	EXPECT_EQ(read_file(log).find("got SIGHUP"), std::string::npos);

	// Every line in the log file carries the time stamp, and no blank line is written
	// for messages ending in "\n".
	const std::regex stamped("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2} : [a-z_]+: .+");
	std::istringstream lines(old_text + read_file(log));
	std::string line;
	while (std::getline(lines, line))
		EXPECT_TRUE(std::regex_match(line, stamped)) << '"' << line << '"';

	const auto r = stop_with(d);
	EXPECT_TRUE(r.exited_with(0)) << r.err;
}

TEST(daemon, log_file_that_cannot_be_opened_is_fatal)
{
	daemon_process d;
	const std::string log = d.path("missing/qlx.log");
	const auto r = d.run({"--no-daemon", d.write_config("\n" + setting("log_file", log))});
	EXPECT_TRUE(aborted(r));
	EXPECT_NE(r.err.find("log: problem opening log file \"" + log +
	                     "\" (config line 2) for writing"),
	          std::string::npos)
	        << r.err;
}

TEST(daemon, sighup_on_the_console_reopens_nothing)
{
	daemon_process d;
	ASSERT_TRUE(d.start({"--no-daemon", "--stdout", "--verbose", d.write_config("")}));
	ASSERT_TRUE(wait_signal_caught(d.pid(), SIGHUP));
	ASSERT_TRUE(d.send_signal(SIGHUP));
	// The daemon must have handled SIGHUP before it is stopped; otherwise the missing cycling
	// message at the end would prove nothing.
	ASSERT_TRUE(d.wait_for_err("got SIGHUP, reopening log files"));
	const auto r = stop_with(d);
	EXPECT_TRUE(r.exited_with(0)) << r.err;
	EXPECT_EQ(r.err.find("Cycling log files"), std::string::npos) << r.err;
}

TEST(daemon, verbose_option_and_log_level_set_the_threshold)
{
	struct case_ {
		const char *log_level; // nullptr: not configured
		bool verbose;
		bool debug_shown;
	};
	// The option wins over the configured level: "secure" hides debug messages by itself but shows
	// them together with --verbose.
	const case_ cases[] = {
	        {nullptr, false, false}, {"default", false, false}, {"secure", false, false},
	        {"secure", true, true},  {"verbose", false, true},  {"default", true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.log_level != nullptr ? c.log_level : "(none)") +
		             (c.verbose ? " --verbose" : ""));
		daemon_process d;
		std::string text = setting("pid_file", d.path("qlx.pid"));
		if (c.log_level != nullptr)
			text += setting("log_level", c.log_level);
		std::vector<std::string> args{"--no-daemon", "--stdout"};
		if (c.verbose)
			args.emplace_back("--verbose");
		args.push_back(d.write_config(text));
		ASSERT_TRUE(d.start(args));
		const auto r = stop_with(d);
		ASSERT_TRUE(r.exited_with(0)) << r.err;
		// A debug message logged after the configuration took effect.
		EXPECT_EQ(r.err.find("opening pid file") != std::string::npos, c.debug_shown)
		        << r.err;
	}
}

TEST(daemon, unknown_log_level_is_fatal_and_case_sensitive)
{
	daemon_process d;
	// "verbose" in lower case is accepted in the test above, so the capital letter is all that
	// makes this value unknown.
	const auto r =
	        d.run({"--no-daemon", "--stdout", d.write_config(setting("log_level", "Verbose"))});
	EXPECT_TRUE(aborted(r));
	EXPECT_NE(r.err.find("unknown log level \"Verbose\" at line 1"), std::string::npos)
	        << r.err;
}

TEST(daemon, unknown_user_or_group_is_fatal_on_the_console)
{
	struct case_ {
		const char *name;
		const char *message;
	};
	// One name serves for both settings, and the message tells which lookup failed.
	const case_ cases[] = {
	        {"user", "daemon: no such user \"qlx-no-such-user\""},
	        {"group", "daemon: no such group \"qlx-no-such-user\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		daemon_process d;
		// A log file is configured, but the error comes before logging is set up.
		const std::string conf = d.write_config(setting(c.name, "qlx-no-such-user") +
		                                        setting("log_file", d.path("qlx.log")));
		const auto r = d.run({"--no-daemon", conf});
		EXPECT_TRUE(aborted(r));
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

// The record is copied because getpwnam reuses its storage. The strings inside still point there,
// so a caller should rely only on the numeric ids after further lookups.
std::optional<passwd> nobody_user()
{
	const passwd *pw = getpwnam("nobody");
	if (pw == nullptr)
		return std::nullopt;
	return *pw;
}

TEST(daemon, switches_user_after_opening_the_log_file)
{
	const auto nobody = nobody_user();
	if (getuid() != 0 || !nobody)
		GTEST_SKIP() << "needs root and the user nobody";
	const group *nogroup = getgrgid(nobody->pw_gid);
	if (nogroup == nullptr)
		GTEST_SKIP() << "nobody's group has no name";
	// Name and id are copied at once, since the record from getgrgid may be overwritten by a later
	// group lookup.
	const std::string group_name = nogroup->gr_name;
	const gid_t group_gid = nogroup->gr_gid;

	for (bool with_group : {false, true}) {
		SCOPED_TRACE(with_group ? "with group" : "user only");
		daemon_process d;
		// The user nobody must be able to pass through the temporary directory to reach the pid
		// file below it.
		ASSERT_EQ(chmod(d.dir().c_str(), 0755), 0);
		const std::string pub = d.path("pub");
		ASSERT_EQ(mkdir(pub.c_str(), 0777), 0);
		// mkdir applies the umask to its mode, so only this call makes the directory writable for
		// everyone. The daemon creates and later removes its pid file there as nobody.
		ASSERT_EQ(chmod(pub.c_str(), 0777), 0);
		const std::string pid_file = pub + "/qlx.pid";
		const std::string log = d.path("qlx.log");
		std::string text = setting("user", "nobody") + setting("pid_file", pid_file) +
		                   setting("log_file", log);
		if (with_group)
			text += setting("group", group_name);

		// The daemon inherits this umask, so the log file it creates as root is not writable by
		// others whatever the caller's setting. The failed reopening below depends on that.
		const mode_t old_umask = umask(022);
		ASSERT_TRUE(d.start({"--no-daemon", "--verbose", d.write_config(text)}));
		umask(old_umask);
		ASSERT_TRUE(d.wait_for_file(pid_file)) << d.err();
		ASSERT_TRUE(wait_signal_caught(d.pid(), SIGTERM)) << d.err();

		struct stat st;
		ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, nobody->pw_uid); // created after the switch
		// The Uid and Gid lines hold four ids each, the real one first, and strtol stops after
		// that one.
		EXPECT_EQ(strtol(proc_status_field(d.pid(), "Uid").c_str(), nullptr, 10),
		          static_cast<long>(nobody->pw_uid));
		EXPECT_EQ(strtol(proc_status_field(d.pid(), "Gid").c_str(), nullptr, 10),
		          static_cast<long>(group_gid));
		// No supplementary group of root survives the switch.
		const std::string groups = " " + proc_status_field(d.pid(), "Groups") + " ";
		// The blanks put around the list make this match a whole entry: 0 is found, while 10 or
		// 100 is not.
		EXPECT_EQ(groups.find(" 0 "), std::string::npos) << groups;
		if (with_group) {
			// With an explicit group the list must hold that one group and nothing else.
			EXPECT_EQ(groups, " " + std::to_string(group_gid) + " ");
		}

		// The log file was opened as root and is not writable by nobody: reopening
		// it fails, and the warning goes to the file still open.
		ASSERT_EQ(stat(log.c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, 0u);
		ASSERT_TRUE(d.send_signal(SIGHUP));
		EXPECT_TRUE(daemon_process::wait_for_text(log,
		                                          "log: error re-opening log file: " + log))
		        << read_file(log);

		const auto r = stop_with(d);
		EXPECT_TRUE(r.exited_with(0)) << r.err;
		// The removal happens as nobody as well, and it works because the directory is writable
		// for that user.
		EXPECT_FALSE(file_exists(pid_file));
	}
}

TEST(daemon, group_without_user_changes_nothing)
{
	const group *grp = getgrgid(getgid());
	if (grp == nullptr)
		GTEST_SKIP() << "the current group has no name";
	const group *other = getgrnam("nogroup");
	daemon_process d;
	const std::string pid_file = d.path("qlx.pid");
	// A group other than the current one is preferred, as a switch would then show in the Gid
	// line. Where "nogroup" does not exist, the current group is named instead.
	const std::string conf =
	        d.write_config(setting("group", other != nullptr ? other->gr_name : grp->gr_name) +
	                       setting("pid_file", pid_file));
	ASSERT_TRUE(d.start_with_config(conf));
	ASSERT_TRUE(d.wait_for_file(pid_file)) << d.err();
	ASSERT_TRUE(wait_signal_caught(d.pid(), SIGTERM));
	EXPECT_EQ(strtol(proc_status_field(d.pid(), "Gid").c_str(), nullptr, 10),
	          static_cast<long>(getgid()));
	EXPECT_EQ(strtol(proc_status_field(d.pid(), "Uid").c_str(), nullptr, 10),
	          static_cast<long>(getuid()));
	const auto r = stop_with(d);
	EXPECT_TRUE(r.exited_with(0)) << r.err;
}

TEST(daemon, detaches_and_writes_the_detached_pid)
{
	daemon_process d;
	const std::string pid_file = d.path("qlx.pid");
	ASSERT_TRUE(
	        d.start({"--stdout", "--verbose", d.write_config(setting("pid_file", pid_file))}));
	// The pid is kept because the process started here is only the parent; it must end with status
	// 0 while its child goes on as the daemon.
	const pid_t parent = d.pid();
	const auto parent_result = d.wait_exit();
	EXPECT_TRUE(parent_result.exited_with(0)) << parent_result.err;

	pid_t child = -1;
	// The newline comes after the number, so once it is there the pid can be read in full.
	ASSERT_TRUE(daemon_process::wait_for_text(pid_file, "\n"));
	child = read_pid_file(pid_file);
	ASSERT_GT(child, 0);
	// From here on the test deals with the child, whose pid it learned from the file and not from
	// starting it.
	d.adopt(child);
	EXPECT_NE(child, parent);
	EXPECT_TRUE(d.wait_for_err("daemonized!"));

	char cwd[256] = "";
	// readlink adds no terminating zero. One byte less than the buffer is offered, which leaves
	// room for the zero written at cwd[n].
	const ssize_t n =
	        readlink(("/proc/" + std::to_string(child) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
	ASSERT_GT(n, 0);
	cwd[n] = 0;
	// The detached process works in the root directory, so it does not keep the directory it was
	// started from in use.
	EXPECT_STREQ(cwd, "/");

	ASSERT_TRUE(wait_signal_caught(child, SIGTERM));
	ASSERT_EQ(kill(child, SIGTERM), 0);
	const auto r = daemon_process::wait_pid(child);
	EXPECT_TRUE(r.exited_with(0));
	EXPECT_FALSE(file_exists(pid_file));
}

TEST(daemon, buffer_settings_are_checked)
{
	struct case_ {
		const char *size;   // nullptr: not configured
		const char *before; // nullptr: not configured
		const char *error;  // nullptr: starts
	};
	// The size is given in KiB and reported in bytes: 1 gives 1024, and 131072 * 1024 = 134217728
	// is the first size refused, so 131071 still starts. The percentage needs its sign, which is
	// why "50" fails, and both 0% and 100% are accepted.
	const case_ cases[] = {
	        {"0", nullptr, "buffer size \"0\" is not a positive integer, line 1"},
	        {"12k", nullptr, "buffer size \"12k\" is not a positive integer, line 1"},
	        {"word", nullptr, "buffer size \"word\" is not a positive integer, line 1"},
	        {"-4", nullptr, "buffer size \"-4\" is not a positive integer, line 1"},
	        {"1", nullptr, "buffer size \"1024\" is too small"},
	        {"131072", nullptr, "buffer size \"134217728\" is too big"},
	        {"131071", nullptr, nullptr},
	        {nullptr, "50",
	         "buffered before play \"50\" is not a positive percentage and less "
	         "than 100 percent, line 1"},
	        {nullptr, "101%", "buffered before play \"101%\" is not a positive percentage"},
	        {nullptr, "%", "buffered before play \"%\" is not a positive percentage"},
	        {nullptr, "0%", nullptr},
	        {"4", "100%", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.size != nullptr ? c.size : "-") + " / " +
		             (c.before != nullptr ? c.before : "-"));
		daemon_process d;
		std::string text;
		if (c.size != nullptr)
			text += setting("audio_buffer_size", c.size);
		if (c.before != nullptr)
			text += setting("buffer_before_play", c.before);
		ASSERT_TRUE(d.start_with_config(d.write_config(text)));
		if (c.error != nullptr) {
			// A refused value ends the daemon by itself, so this branch only waits. An accepted
			// one keeps it running, and the other branch has to stop it with a signal.
			const auto r = d.wait_exit();
			EXPECT_TRUE(aborted(r));
			EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
		} else {
			const auto r = stop_with(d);
			EXPECT_TRUE(r.exited_with(0)) << r.err;
		}
	}
}

} // namespace
} // namespace qlx::test
