// log.cpp — the process-wide glib log handler: console, log file (via stderr) or syslog.
#define G_LOG_DOMAIN "log"

#include "core/log.h"

#include "core/conf.h"
#include "core/free_with.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glib.h>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

namespace qlx {

namespace {

// Messages pass from glib's default handler through a threshold check and trimming to stderr or
// syslog. log_early_init needs no configuration; log_init then settles threshold and destination
// and opens any log file, but output stays on the console. setup_log_output makes the switch
// later, moving the file onto stdout and stderr and clearing stdout_mode, which both handlers
// consult. cycle_log_files acts only after that switch, putting a newly opened file behind the
// same two descriptors.
constexpr unsigned LOG_LEVEL_SECURE = G_LOG_LEVEL_INFO;
constexpr int LOG_FILE_FLAGS = O_CREAT | O_WRONLY | O_APPEND;
constexpr mode_t LOG_FILE_MODE = 0666;

// The handlers run on every thread; these change only on the main thread, at start-up
// (before any other thread exists) and on SIGHUP.
std::atomic<unsigned> threshold{G_LOG_LEVEL_MESSAGE};
std::atomic<bool> stdout_mode{true}; // console without timestamps
unique_gchar log_charset;            // messages are converted to it when set
unique_gchar out_filename;
int out_fd = -1; // the log file until it is moved onto stdout/stderr

// The message without its trailing blanks, tabs and newlines.
int chomp_length(const char *message)
{
	// Only the length shrinks, the text stays untouched: "abc \n" gives 3, an all-blank message 0.
	// It is an int because the "%.*s" precision takes one.
	size_t length = strlen(message);
	while (length > 0 && (message[length - 1] == ' ' || message[length - 1] == '\t' ||
	                      message[length - 1] == '\n'))
		--length;
	return static_cast<int>(length);
}

const char *domain_separator(const gchar *log_domain)
{
	return log_domain != nullptr && *log_domain != 0 ? ": " : "";
}

void file_log_func(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                   gpointer)
{
	// glib's level bits grow as severity falls: with the threshold at MESSAGE (32), a WARNING (16)
	// passes and an INFO (64) is dropped.
	if (static_cast<unsigned>(log_level) > threshold.load())
		return;

	// Owns the converted text until the fprintf below, since message then points into it. If
	// conversion fails, the UTF-8 original is printed.
	unique_gchar converted;
	if (log_charset != nullptr) {
		converted.reset(g_convert(message, -1, log_charset.get(), "utf-8", nullptr, nullptr,
		                          nullptr));
		if (converted != nullptr)
			message = converted.get();
	}

	// In the C locale "Jan 05 12:34 : " is 15 characters, which with the terminator fills the
	// array exactly. A longer month name makes strftime return 0 and leaves the contents
	// unspecified, hence the reset to an empty string.
	char timestr[16] = "";
	if (!stdout_mode.load()) {
		const time_t now = time(nullptr);
		struct tm tm;
		if (localtime_r(&now, &tm) == nullptr ||
		    strftime(timestr, sizeof(timestr), "%b %d %H:%M : ", &tm) == 0)
			timestr[0] = 0;
	}

	fprintf(stderr, "%s%s%s%.*s\n", timestr, log_domain != nullptr ? log_domain : "",
	        domain_separator(log_domain), chomp_length(message), message);
}

int glib_to_syslog_level(GLogLevelFlags log_level)
{
	// The mask strips glib's fatal and recursion flags, which would otherwise keep a g_error
	// message from matching its case.
	switch (log_level & G_LOG_LEVEL_MASK) {
	case G_LOG_LEVEL_ERROR:
	case G_LOG_LEVEL_CRITICAL:
		return LOG_ERR;
	case G_LOG_LEVEL_WARNING:
		return LOG_WARNING;
	case G_LOG_LEVEL_INFO:
		return LOG_INFO;
	case G_LOG_LEVEL_DEBUG:
		return LOG_DEBUG;
	default:
		return LOG_NOTICE;
	}
}

void syslog_log_func(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                     gpointer user_data)
{
	if (stdout_mode.load()) {
		// Until the daemon has detached, the console is still the place to look.
		file_log_func(log_domain, log_level, message, user_data);
		return;
	}

	if (static_cast<unsigned>(log_level) > threshold.load())
		return;

	syslog(glib_to_syslog_level(log_level), "%s%s%.*s", log_domain != nullptr ? log_domain : "",
	       domain_separator(log_domain), chomp_length(message), message);
}

int open_log_file()
{
	return open(out_filename.get(), LOG_FILE_FLAGS, LOG_FILE_MODE);
}

void redirect_to(int fd)
{
	if (dup2(fd, STDOUT_FILENO) < 0)
		g_error("problems dup2 stdout : %s\n", g_strerror(errno));
	if (dup2(fd, STDERR_FILENO) < 0)
		g_error("problems dup2 stderr : %s\n", g_strerror(errno));
}

void log_init_file(const config_param &param)
{
	const char *path = config_get_path(CONF_LOG_FILE);
	out_filename.reset(g_strdup(path));
	// run calls this before switching user, so the file is opened with the start-up user's rights
	// and a failure still shows on the console.
	out_fd = open_log_file();
	if (out_fd < 0)
		g_error("problem opening log file \"%s\" (config line %u) for writing\n", path,
		        static_cast<unsigned>(param.line));
}

} // namespace

void log_early_init(bool verbose)
{
	if (verbose)
		threshold = G_LOG_LEVEL_DEBUG;
	g_log_set_default_handler(file_log_func, nullptr);
}

void log_init(bool verbose, bool use_stdout)
{
	const char *charset = nullptr;
	g_get_charset(&charset);
	log_charset.reset(g_strdup(charset));

	// The command line's verbose wins; the configured level is then not even looked at.
	if (verbose) {
		threshold = G_LOG_LEVEL_DEBUG;
	} else if (const config_param *param = config_get_param(CONF_LOG_LEVEL)) {
		const std::string_view level = param->value;
		if (level == "default")
			threshold = G_LOG_LEVEL_MESSAGE;
		else if (level == "secure")
			threshold = LOG_LEVEL_SECURE;
		else if (level == "verbose")
			threshold = G_LOG_LEVEL_DEBUG;
		else
			g_error("unknown log level \"%s\" at line %u\n", param->value.c_str(),
			        static_cast<unsigned>(param->line));
	}

	if (use_stdout) {
		g_log_set_default_handler(file_log_func, nullptr);
		return;
	}

	const config_param *param = config_get_param(CONF_LOG_FILE);
	// Syslog is also the choice when no log file is configured; out_filename then stays null,
	// which the functions below use to tell the two apart.
	if (param == nullptr || param->value == "syslog") {
		openlog("qlx", 0, LOG_DAEMON);
		g_log_set_default_handler(syslog_log_func, nullptr);
		return;
	}

	log_init_file(*param);
	g_log_set_default_handler(file_log_func, nullptr);
}

void setup_log_output(bool use_stdout)
{
	// Text still buffered for the console must leave before the descriptors change, or it would
	// end up in the log file.
	fflush(nullptr);
	if (use_stdout)
		return;

	if (out_fd >= 0) {
		redirect_to(out_fd);
		// Descriptors 1 and 2 keep the file open, so the extra one can go.
		close(out_fd);
		out_fd = -1;
	}

	// From here file lines carry timestamps and syslog_log_func really uses syslog. Without the
	// charset, messages are written unconverted.
	stdout_mode = false;
	log_charset.reset();
}

int cycle_log_files()
{
	if (stdout_mode.load() || out_filename == nullptr)
		return 0;

	g_debug("Cycling log files...\n");
	close_log_files();

	const int fd = open_log_file();
	// The old file is still on stdout and stderr at this point, so this warning and later messages
	// continue to go there.
	if (fd < 0) {
		g_warning("error re-opening log file: %s\n", out_filename.get());
		return -1;
	}

	redirect_to(fd);
	close(fd);

	g_debug("Done cycling log files\n");
	return 0;
}

void close_log_files()
{
	if (!stdout_mode.load() && out_filename == nullptr)
		closelog();
}

} // namespace qlx
