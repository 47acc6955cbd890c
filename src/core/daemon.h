// daemon.h — standard input, user and group switching, detaching, the pid file, --kill.
#pragma once

namespace qlx {

void daemonize_close_stdin();
void daemonize_init(const char *user, const char *group, const char *pidfile);
[[noreturn]] void daemonize_kill();
void daemonize_set_user();
void daemonize(bool detach);
void daemonize_finish();

} // namespace qlx
