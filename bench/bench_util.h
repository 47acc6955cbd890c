// bench_util.h — what the benchmark programs share: the directory of the running
// program, a free loopback port, and the daemon's core modules brought up as start-up
// does for the database and the protocol.
#pragma once
#include "core/conf.h"
#include "core/event_pipe.h"
#include "core/free_with.h"
#include "core/idle.h"
#include "core/main.h"
#include "db/dirvec.h"
#include "db/path_charset.h"
#include "db/songvec.h"
#include "db/tag.h"
#include "db/tag_pool.h"

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qlx::bench {

inline void log_nothing(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

inline std::string exe_dir()
{
	char path[4096];
	const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
	if (n <= 0)
		return ".";
	path[n] = '\0';
	const unique_gchar dir(g_path_get_dirname(path));
	return dir.get();
}

inline unsigned free_port()
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
	socklen_t length = sizeof(sin);
	getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &length);
	close(fd);
	return ntohs(sin.sin_port);
}

// A blocking TCP connection to the loopback port, without Nagle's delay; -1 on failure.
inline int connect_loopback(unsigned port)
{
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(uint16_t(port));
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) < 0) {
		close(fd);
		return -1;
	}
	const int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	return fd;
}

// Silences logging; configuration, idle flags delivered through the event pipe,
// vectors, tag pool and UTF-8 names, on this thread as the main thread.
inline void core_init()
{
	g_log_set_default_handler(log_nothing, nullptr);
	config_global_init();
	idle_init();
	dirvec_init();
	songvec_init();
	tag_pool_init();
	tag_lib_init();
	main_task = std::this_thread::get_id();
	event_pipe_init();
	event_pipe_register(PIPE_EVENT_IDLE, [] { idle_get(); });
	path_set_fs_charset("UTF-8");
}

} // namespace qlx::bench
