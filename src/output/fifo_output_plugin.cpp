// fifo_output_plugin.cpp — writes raw PCM into a named pipe for another program (a
// multi-room audio server, a recorder) to read. With no reader the audio is discarded
// at real-time speed, so playback and elapsed times stay right until one comes.
#define G_LOG_DOMAIN "output"
#include "output/fifo_output_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "core/path_util.h"
#include "output/output_api.h"
#include "output/timer.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx {

namespace {

GQuark fifo_output_quark()
{
	return g_quark_from_static_string("fifo_output");
}

// How long one play() waits for a reader that does not read, so that the output thread
// still sees its commands.
constexpr int write_wait_ms = 100;

struct fifo_data {
	std::string path;
	int fd = -1;       // write end while a reader is there
	size_t frame_size = 0;
	size_t misaligned = 0; // bytes of the next frame already written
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
// ignores it, but this thread (the output's own) blocks it too, so that the plug-in
// never depends on that, and takes back the one a write left pending.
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

// Non-blocking, so that a missing reader (ENXIO) never holds the output thread.
void fifo_try_connect(fifo_data &fd)
{
	assert(fd.fd < 0);
	fd.fd = open(fd.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd.fd < 0) {
		if (errno != ENXIO && errno != EINTR)
			g_warning("Failed to open FIFO \"%s\": %s", fd.path.c_str(), g_strerror(errno));
		return;
	}

	g_debug("reader connected to FIFO \"%s\"", fd.path.c_str());
	timer_reset(fd.timer);
}

void fifo_disconnect(fifo_data &fd)
{
	if (fd.fd < 0)
		return;
	close(fd.fd);
	fd.fd = -1;
	fd.misaligned = 0;
}

// What no reader takes is discarded, paced as the null output paces it.
size_t fifo_discard(fifo_data &fd, size_t size)
{
	if (!fd.timer->started)
		timer_start(fd.timer);
	else
		timer_sync(fd.timer);
	timer_add(fd.timer, size);
	return size;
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
	assert(fd->fd < 0 && fd->timer == nullptr);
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
	fd->timer = timer_new(*audio_format);
	fifo_try_connect(*fd);
	return true;
}

// Writes at most `size` bytes, waiting a little for room; 0 when nothing could be
// written in that time, -1 when the reader has gone.
ssize_t fifo_write_some(fifo_data &fd, const void *chunk, size_t size)
{
	for (;;) {
		const ssize_t n = write(fd.fd, chunk, size);
		if (n >= 0)
			return n;

		switch (errno) {
		case EINTR:
			continue;
		case EAGAIN: {
			pollfd pfd = {fd.fd, POLLOUT, 0};
			if (poll(&pfd, 1, write_wait_ms) <= 0)
				return 0;
			if ((pfd.revents & (POLLERR | POLLHUP)) != 0)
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

// A raw PCM reader has no way to find the frames again once a byte is lost, so a frame
// begun is always finished, with silence when its data is gone.
void fifo_finish_frame(fifo_data &fd)
{
	static const unsigned char silence[64] = {};
	assert(fd.frame_size <= sizeof(silence));
	while (fd.fd >= 0 && fd.misaligned != 0) {
		const ssize_t n = fifo_write_some(fd, silence, fd.frame_size - fd.misaligned);
		if (n < 0)
			fifo_disconnect(fd);
		else
			fd.misaligned = (fd.misaligned + size_t(n)) % fd.frame_size;
	}
}

size_t fifo_play(void *data, const void *chunk, size_t size, GError **)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	const auto *p = static_cast<const unsigned char *>(chunk);

	if (fd->fd < 0)
		fifo_try_connect(*fd);
	if (fd->fd < 0)
		return fifo_discard(*fd, size);

	// The part of the first frame that an earlier call wrote already.
	size_t done = fd->misaligned;
	assert(done < fd->frame_size && done < size);
	for (;;) {
		const ssize_t n = fifo_write_some(*fd, p + done, size - done);
		if (n < 0) {
			g_debug("reader of FIFO \"%s\" went away", fd->path.c_str());
			fifo_disconnect(*fd);
			// The rest of the chunk goes to nowhere, in real time.
			fifo_discard(*fd, size);
			return size;
		}

		done += size_t(n);
		if (done == size) {
			fd->misaligned = 0;
			return size;
		}

		// A slow reader: hand back the whole frames and keep the place in the next.
		if (n == 0 && done >= fd->frame_size) {
			fd->misaligned = done % fd->frame_size;
			return done - fd->misaligned;
		}
	}
}

void fifo_cancel(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	timer_reset(fd->timer);
	fifo_finish_frame(*fd);
}

void fifo_close(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	fifo_finish_frame(*fd);
	fifo_disconnect(*fd);
	timer_free(fd->timer);
	fd->timer = nullptr;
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
        .pause = nullptr,
        .mixer_plugin = nullptr,
        .drain = nullptr,
};

} // namespace qlx
