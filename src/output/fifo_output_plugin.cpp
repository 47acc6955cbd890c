// fifo_output_plugin.cpp — writes raw PCM into a named pipe for another program (a
// multi-room audio server, a recorder) to read, at real-time speed. Audio that no reader
// is there to take is discarded, so playback and elapsed times stay right until one comes.
#define G_LOG_DOMAIN "output"
#include "output/fifo_output_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "core/path_util.h"
#include "output/output_api.h"
#include "output/timer.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qlx {

namespace {

GQuark fifo_output_quark()
{
	return g_quark_from_static_string("fifo_output");
}

// How long one wait for room in the pipe lasts before it is tried again.
constexpr int write_wait_ms = 100;

// How long opening waits for a reader that polls the pipe, so that the start of a song is
// not discarded before it comes. Such readers look about ten times a second.
constexpr std::chrono::milliseconds open_wait{150};

// Readers that poll the pipe (open, read, close at EOF) are there too briefly for a
// non-blocking open to meet them; a blocking open on a thread of its own waits for the
// next one and hands its descriptor over. Shared with that thread, which may outlive
// the output if no reader ever lets it go.
struct fifo_connector {
	std::mutex mutex;
	std::condition_variable cond; // signalled once done
	int fd = -1;       // guarded by mutex
	bool done = false; // guarded by mutex: the open has returned
};

struct fifo_data {
	std::string path;
	int fd = -1; // write end while a reader is there
	size_t frame_size = 0;
	size_t piece = 0; // bytes a write hands over whole: whole frames, at most PIPE_BUF
	std::shared_ptr<fifo_connector> connector;
	std::thread connector_thread;
	struct timer *timer = nullptr; // while open
};

bool fifo_check_or_create(const std::string &path, GError **error_r)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		if (S_ISFIFO(st.st_mode))
			return true;
		g_set_error(error_r, fifo_output_quark(), 0, "\"%s\" exists and is not a FIFO",
		            path.c_str());
		return false;
	}

	if (errno != ENOENT) {
		g_set_error(error_r, fifo_output_quark(), errno, "Failed to stat FIFO \"%s\": %s",
		            path.c_str(), g_strerror(errno));
		return false;
	}

	// The reader is usually another user's service: the group may read. chmod because
	// the umask would narrow mkfifo's mode.
	if (mkfifo(path.c_str(), 0660) < 0 || chmod(path.c_str(), 0660) < 0) {
		g_set_error(error_r, fifo_output_quark(), errno, "Failed to create FIFO \"%s\": %s",
		            path.c_str(), g_strerror(errno));
		return false;
	}
	return true;
}

// A reader that leaves makes a write raise SIGPIPE in the writing thread. The daemon
// ignores it; this thread (the output's own) blocks it as well, so that the plug-in does
// not depend on that, and takes back the one a write left pending.
void fifo_block_sigpipe()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void fifo_clear_sigpipe()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGPIPE);
	const timespec zero = {0, 0};
	while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
	}
}

void fifo_start_connector(fifo_data &fd)
{
	assert(fd.connector == nullptr);
	auto connector = std::make_shared<fifo_connector>();
	fd.connector = connector;
	fd.connector_thread = std::thread([connector, path = fd.path] {
		int wfd;
		do
			wfd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
		while (wfd < 0 && errno == EINTR);
		if (wfd < 0)
			g_warning("Failed to open FIFO \"%s\": %s", path.c_str(), g_strerror(errno));
		const std::lock_guard lock(connector->mutex);
		connector->fd = wfd;
		connector->done = true;
		connector->cond.notify_one();
	});
}

// The descriptor of a reader that has come, or -1.
int fifo_take_connection(fifo_data &fd)
{
	{
		const std::lock_guard lock(fd.connector->mutex);
		if (!fd.connector->done)
			return -1;
	}
	fd.connector_thread.join();
	const int wfd = fd.connector->fd;
	fd.connector.reset();
	return wfd;
}

// Lets a waiting connector go by being the reader it waits for.
void fifo_stop_connector(fifo_data &fd)
{
	if (fd.connector == nullptr)
		return;

	for (int i = 0; i < 1000; ++i) {
		const int rfd = open(fd.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		bool done;
		{
			const std::lock_guard lock(fd.connector->mutex);
			done = fd.connector->done;
		}
		if (rfd >= 0)
			close(rfd);
		if (done) {
			const int wfd = fifo_take_connection(fd);
			if (wfd >= 0)
				close(wfd);
			return;
		}
		g_usleep(1000);
	}

	// The pipe was replaced under us: the thread keeps its own share of the state.
	g_warning("FIFO \"%s\" no longer opens; leaving its waiting thread behind",
	          fd.path.c_str());
	fd.connector_thread.detach();
	fd.connector.reset();
}

void fifo_connect(fifo_data &fd)
{
	int wfd = fd.connector != nullptr ? fifo_take_connection(fd) : -1;
	if (wfd < 0) {
		// A reader that holds the pipe open is met at once, without the thread.
		wfd = open(fd.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (wfd < 0) {
			if (errno != ENXIO && errno != EINTR)
				g_warning("Failed to open FIFO \"%s\": %s", fd.path.c_str(),
				          g_strerror(errno));
			if (fd.connector == nullptr)
				fifo_start_connector(fd);
			return;
		}
		fifo_stop_connector(fd);
	}

	// A full pipe must not hold the output thread beyond one wait.
	fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);
	fd.fd = wfd;
	g_debug("reader connected to FIFO \"%s\"", fd.path.c_str());
}

void fifo_disconnect(fifo_data &fd)
{
	if (fd.fd < 0)
		return;
	close(fd.fd);
	fd.fd = -1;
}

void *fifo_init(const audio_format *, const config_param *param, GError **error_r)
{
	const char *value = config_get_block_string(param, "path", nullptr);
	if (value == nullptr) {
		g_set_error(error_r, fifo_output_quark(), 0,
		            "No \"path\" parameter specified for the FIFO output");
		return nullptr;
	}

	const unique_gchar path(parsePath(value));
	if (path == nullptr) {
		g_set_error(error_r, fifo_output_quark(), 0, "Failed to parse path \"%s\"", value);
		return nullptr;
	}

	if (!fifo_check_or_create(path.get(), error_r))
		return nullptr;

	fifo_data *fd = new fifo_data;
	fd->path = path.get();
	return fd;
}

void fifo_finish(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	assert(fd->fd < 0 && fd->connector == nullptr && fd->timer == nullptr);
	delete fd;
}

bool fifo_open(void *data, audio_format *audio_format, GError **error_r)
{
	fifo_data *fd = static_cast<fifo_data *>(data);

	// Someone may have removed or replaced it since start-up.
	if (!fifo_check_or_create(fd->path, error_r))
		return false;

	fifo_block_sigpipe();
	fd->frame_size = audio_format_frame_size(*audio_format);
	fd->piece = PIPE_BUF / fd->frame_size * fd->frame_size;
	fd->timer = timer_new(*audio_format);
	fifo_connect(*fd);
	if (fd->fd < 0 && fd->connector != nullptr) {
		std::unique_lock lock(fd->connector->mutex);
		fd->connector->cond.wait_for(lock, open_wait, [fd] { return fd->connector->done; });
		lock.unlock();
		fifo_connect(*fd);
	}
	return true;
}

void fifo_close(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	fifo_disconnect(*fd);
	fifo_stop_connector(*fd);
	timer_free(fd->timer);
	fd->timer = nullptr;
}

// Writes one piece; the pipe takes it whole or not at all. 1 when written, 0 when there
// was no room within one wait, -1 when the reader has gone.
int fifo_write_piece(fifo_data &fd, const unsigned char *p, size_t size)
{
	for (;;) {
		const ssize_t n = write(fd.fd, p, size);
		if (n >= 0) {
			assert(size_t(n) == size);
			return 1;
		}

		switch (errno) {
		case EINTR:
			continue;
		case EAGAIN: {
			pollfd pfd = {fd.fd, POLLOUT, 0};
			if (poll(&pfd, 1, write_wait_ms) <= 0)
				return 0;
			if ((pfd.revents & POLLOUT) == 0)
				return -1;
			continue;
		}
		case EPIPE:
			fifo_clear_sigpipe();
			return -1;
		default:
			g_warning("Failed to write to FIFO \"%s\": %s", fd.path.c_str(),
			          g_strerror(errno));
			return -1;
		}
	}
}

size_t fifo_play(void *data, const void *chunk, size_t size, GError **)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	const auto *p = static_cast<const unsigned char *>(chunk);

	// Real time, one chunk ahead of the clock (the first chunk only starts it): a
	// reader that keeps up finds the pipe nearly empty, so a seek is heard at once.
	if (!fd->timer->started)
		timer_start(fd->timer);
	else
		timer_sync(fd->timer);

	if (fd->fd < 0)
		fifo_connect(*fd);

	// Pieces of whole frames that the pipe takes whole: a reader, which has no way to
	// find the frames again, never gets part of one, whoever leaves when.
	size_t done = 0;
	while (fd->fd >= 0 && done < size) {
		const size_t n = std::min(fd->piece, size - done);
		const int written = fifo_write_piece(*fd, p + done, n);
		if (written < 0) {
			g_debug("reader of FIFO \"%s\" went away", fd->path.c_str());
			fifo_disconnect(*fd);
			// The rest goes to nowhere, as if no one had come.
			done = size;
			break;
		}
		if (written == 0 && done > 0)
			break; // a slow reader: hand back what it took, try again next call
		done += n * size_t(written);
	}

	if (fd->fd < 0 && done < size)
		done = size;
	timer_add(fd->timer, done);
	return done;
}

void fifo_cancel(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	timer_reset(fd->timer);
}

// Paused, the pipe stays open: the reader sees no data rather than an end, and need not
// be met again to resume.
bool fifo_pause(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	timer_reset(fd->timer);
	g_usleep(write_wait_ms * 1000);
	return true;
}

} // namespace

const audio_output_plugin fifo_output_plugin = {
        .name = "fifo",
        .test_default_device = nullptr,
        .init = fifo_init,
        .finish = fifo_finish,
        .open = fifo_open,
        .close = fifo_close,
        .send_tag = nullptr,
        .play = fifo_play,
        .cancel = fifo_cancel,
        .pause = fifo_pause,
        .mixer_plugin = nullptr,
};

} // namespace qlx
