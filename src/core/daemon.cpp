// daemon.cpp — standard input, user and group switching, detaching, the pid file, --kill.
#define G_LOG_DOMAIN "daemon"

#include "core/daemon.h"

#include "core/free_with.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace qlx {

namespace {

unique_gchar user_name;
// Resolved ids, -1 until resolved; wide enough for every uid_t/gid_t value.
int64_t user_uid = -1;
int64_t user_gid = -1;
bool had_group = false;
unique_gchar pidfile;

} // namespace

void daemonize_close_stdin()
{
	close(STDIN_FILENO);
	// The lowest free descriptor, 0, is taken again by /dev/null.
	open("/dev/null", O_RDONLY);
}

void daemonize_init(const char *user, const char *group, const char *pid_path)
{
	if (user != nullptr) {
		const struct passwd *pwd = getpwnam(user);
		if (pwd == nullptr)
			g_error("no such user \"%s\"", user);

		user_uid = pwd->pw_uid;
		user_gid = pwd->pw_gid;
		user_name.reset(g_strdup(user));

		// Home-relative paths resolved from now on belong to the new user.
		g_setenv("HOME", pwd->pw_dir, true);
	}

	if (group != nullptr) {
		const struct group *grp = getgrnam(group);
		if (grp == nullptr)
			g_error("no such group \"%s\"", group);

		user_gid = grp->gr_gid;
		had_group = true;
	}

	pidfile.reset(g_strdup(pid_path));
}

void daemonize_kill()
{
	if (pidfile == nullptr)
		g_error("no pid_file specified in the config file");

	FILE *fp = fopen(pidfile.get(), "r");
	if (fp == nullptr)
		g_error("unable to open pid file \"%s\": %s", pidfile.get(), g_strerror(errno));

	int pid = 0;
	const int matched = fscanf(fp, "%i", &pid);
	fclose(fp);
	// kill() with 0 or a negative pid signals whole process groups (-1: every
	// process we may signal), never what a pid file means.
	if (matched != 1 || pid <= 0)
		g_error("unable to read the pid from file \"%s\"", pidfile.get());

	if (kill(pid, SIGTERM) != 0)
		g_error("unable to kill proccess %i: %s", pid, g_strerror(errno));

	exit(EXIT_SUCCESS);
}

void daemonize_set_user()
{
	if (user_name == nullptr)
		return;

	if (user_gid != -1 && user_gid != static_cast<int64_t>(getgid())) {
		if (setgid(static_cast<gid_t>(user_gid)) != 0)
			g_error("cannot setgid to %d: %s", static_cast<int>(user_gid),
			        g_strerror(errno));
	}

	if (!had_group) {
		if (initgroups(user_name.get(), static_cast<gid_t>(user_gid)) != 0)
			g_warning("cannot init supplementary groups of user \"%s\": %s",
			          user_name.get(), g_strerror(errno));
	} else {
		// Dropping to another user must not keep the start-up user's (root's)
		// supplementary groups: keep only the configured one.
		const gid_t gid = static_cast<gid_t>(user_gid);
		if (setgroups(1, &gid) != 0)
			g_warning("cannot init supplementary groups of user \"%s\": %s",
			          user_name.get(), g_strerror(errno));
	}

	if (user_uid != -1 && user_uid != static_cast<int64_t>(getuid())) {
		if (setuid(static_cast<uid_t>(user_uid)) != 0)
			g_error("cannot change to uid of user \"%s\": %s", user_name.get(),
			        g_strerror(errno));
	}
}

void daemonize(bool detach)
{
	FILE *fp = nullptr;
	if (pidfile != nullptr) {
		// Opened before detaching, so an unwritable path is reported on the console.
		g_debug("opening pid file");
		fp = fopen(pidfile.get(), "w+");
		if (fp == nullptr)
			g_error("could not create pid file \"%s\": %s", pidfile.get(),
			        g_strerror(errno));
	}

	if (detach) {
		fflush(nullptr);
		if (daemon(0, 1) != 0)
			g_error("daemon() failed: %s", g_strerror(errno));
		g_debug("daemonized!");
	}

	if (fp != nullptr) {
		g_debug("writing pid file");
		fprintf(fp, "%lu\n", static_cast<unsigned long>(getpid()));
		fclose(fp);
	}
}

void daemonize_finish()
{
	if (pidfile != nullptr)
		unlink(pidfile.get());

	user_name.reset();
	pidfile.reset();
}

} // namespace qlx
