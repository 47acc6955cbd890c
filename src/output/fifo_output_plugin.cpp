// fifo_output_plugin.cpp — writes raw PCM into a named pipe for another program (a
// multi-room audio server, a recorder) to read, at real-time speed. Audio that no reader
// is there to take is discarded, so playback and elapsed times stay right until one comes.
// It is gathered into blocks written once each: a write wakes the reader and stamps the
// pipe's times on its file system, which costs far more than the copy.
#define G_LOG_DOMAIN "output"
#include "output/fifo_output_plugin.h"

#include "core/conf.h"
#include "core/fifo_buffer.h"
#include "core/free_with.h"
#include "core/path_util.h"
#include "output/output_api.h"
#include "output/output_list.h"
#include "output/timer.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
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
// A reader that takes nothing for this long is stuck: its audio is discarded at real-time
// speed until it reads again, so that the output thread, waiting in play(), still gets
// to its commands (a stop, a seek) and the daemon goes on.
constexpr unsigned stuck_ms = 1000;

// The audio of one write. Each block goes out when the clock reaches its start, so the
// reader is at most this far ahead of the clock, and a cancel drops at most this much.
constexpr uint64_t block_ms = 50;
// Formats of absurd rates write more often instead.
constexpr size_t max_block = 128 * 1024;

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
	size_t block = 0; // whole frames of block_ms: the buffer's size
	// Taken but not yet written, while open. The pipe may take part of a write and cut
	// a frame: its rest is then at the front and goes out first, whatever comes.
	fifo_buffer *buffer = nullptr;
	std::shared_ptr<fifo_connector> connector;
	std::thread connector_thread;
	struct timer *timer = nullptr; // while open
	bool stuck = false; // the reader took nothing for stuck_ms; until it takes again
};

// The bytes taken and not yet written; their size in `size_r` (0 when none).
const unsigned char *fifo_pending(const fifo_data &fd, size_t *size_r)
{
	const void *p = fifo_buffer_read(fd.buffer, size_r);
	if (p == nullptr)
		*size_r = 0;
	return static_cast<const unsigned char *>(p);
}

size_t fifo_pending_size(const fifo_data &fd)
{
	size_t size;
	fifo_pending(fd, &size);
	return size;
}

void fifo_drop_pending(fifo_data &fd)
{
	fifo_buffer_consume(fd.buffer, fifo_pending_size(fd));
}

// Room at the end for whole frames, or nullptr when a frame no longer fits.
void *fifo_room(fifo_data &fd, size_t *size_r)
{
	void *p = fifo_buffer_write(fd.buffer, size_r);
	*size_r = p != nullptr ? *size_r / fd.frame_size * fd.frame_size : 0;
	return *size_r > 0 ? p : nullptr;
}

// Accounts audio written or discarded; after a cancel the clock starts again with play().
void fifo_account(fifo_data &fd, size_t size)
{
	if (fd.timer->started)
		timer_add(fd.timer, size);
}

// Drops the whole frames pending; returns their size. The rest of a frame the pipe took
// part of is kept: without it the reader would be a few bytes off from then on.
size_t fifo_drop_frames(fifo_data &fd)
{
	size_t size;
	const unsigned char *p = fifo_pending(fd, &size);
	const size_t kept = size % fd.frame_size;
	unsigned char rest[8 * 4]; // less than a frame of eight 32-bit channels
	assert(kept < sizeof(rest));
	if (kept > 0)
		memcpy(rest, p, kept);
	fifo_buffer_consume(fd.buffer, size);
	if (kept > 0) {
		// Emptied, the buffer starts again at its front, where there is room.
		size_t room;
		memcpy(fifo_buffer_write(fd.buffer, &room), rest, kept);
		fifo_buffer_append(fd.buffer, kept);
	}
	return size - kept;
}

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
	// Two blocks fit, so that a reader that keeps up never makes a write wait. Growing
	// it may be refused; writes that the pipe takes in part still work.
	if (const int size = fcntl(wfd, F_GETPIPE_SZ); size >= 0 && size_t(size) < 2 * fd.block)
		fcntl(wfd, F_SETPIPE_SZ, int(2 * fd.block));
	fd.fd = wfd;
	fd.stuck = false;
	g_debug("reader connected to FIFO \"%s\"", fd.path.c_str());
}

void fifo_disconnect(fifo_data &fd)
{
	if (fd.fd < 0)
		return;
	close(fd.fd);
	fd.fd = -1;
}

// Closing at once frees the pipe and what the reader left in it, maybe part of a frame:
// a reader that came later and found it would be a few bytes off for good.
void fifo_lose_reader(fifo_data &fd)
{
	g_debug("reader of FIFO \"%s\" went away", fd.path.c_str());
	fifo_disconnect(fd);
	// What it did not take goes to nowhere, as if no one had come.
	fifo_account(fd, fifo_pending_size(fd));
	fifo_drop_pending(fd);
}

// Waits up to `us` microseconds, ending early when the reader goes away (true then).
bool fifo_wait_for_leaving(fifo_data &fd, uint64_t us)
{
	if (fd.fd < 0) {
		g_usleep(gulong(us));
		return false;
	}
	// No events asked for: only the error of a pipe without a reader ends the wait.
	pollfd pfd = {fd.fd, 0, 0};
	const timespec timeout = {time_t(us / 1000000), long(us % 1000000) * 1000};
	return ppoll(&pfd, 1, &timeout, nullptr) > 0;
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
	const uint64_t frames = std::clamp<uint64_t>(audio_format->sample_rate * block_ms / 1000, 1,
	                                             max_block / fd->frame_size);
	fd->block = size_t(frames) * fd->frame_size;
	fd->buffer = fifo_buffer_new(fd->block);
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

// Writes what is pending, as far as the reader takes it: up to a wait for room in which
// it took nothing.
void fifo_write_pending(fifo_data &fd)
{
	size_t size;
	for (const unsigned char *p; fd.fd >= 0 && (p = fifo_pending(fd, &size)) != nullptr;) {
		const ssize_t n = write(fd.fd, p, size);
		if (n > 0) {
			fifo_buffer_consume(fd.buffer, size_t(n));
			fifo_account(fd, size_t(n));
			fd.stuck = false;
			continue;
		}

		switch (n < 0 ? errno : EAGAIN) {
		case EINTR:
			continue;
		case EAGAIN: {
			// A stuck reader is not waited for: its audio is discarded instead.
			pollfd pfd = {fd.fd, POLLOUT, 0};
			const int ready = poll(&pfd, 1, fd.stuck ? 0 : write_wait_ms);
			if (ready == 0)
				return;
			if (ready > 0 && (pfd.revents & POLLOUT) == 0)
				fifo_lose_reader(fd);
			continue;
		}
		case EPIPE:
			fifo_clear_sigpipe();
			fifo_lose_reader(fd);
			continue;
		default:
			g_warning("Failed to write to FIFO \"%s\": %s", fd.path.c_str(),
			          g_strerror(errno));
			fifo_lose_reader(fd);
			continue;
		}
	}
}

// Writes the pending bytes once the clock reaches them, or discards them then when no
// reader is there.
void fifo_flush(fifo_data &fd)
{
	if (!fd.timer->started)
		timer_start(fd.timer);
	// Waiting on the pipe sees a reader leave at once, whose pipe then goes.
	for (uint64_t delay; (delay = timer_delay(fd.timer)) > 0;)
		if (fifo_wait_for_leaving(fd, delay))
			fifo_lose_reader(fd);

	if (fd.fd < 0)
		fifo_connect(fd);
	if (fd.fd < 0) {
		fifo_account(fd, fifo_pending_size(fd));
		fifo_drop_pending(fd);
		return;
	}
	fifo_write_pending(fd);
}

void fifo_close(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	// Closed without a cancel (the format changes): what is left goes out, unpaced.
	fifo_write_pending(*fd);
	fifo_disconnect(*fd);
	fifo_stop_connector(*fd);
	fifo_buffer_free(fd->buffer);
	fd->buffer = nullptr;
	timer_free(fd->timer);
	fd->timer = nullptr;
}

// Takes what fits in the block; a full block goes out before play() returns.
size_t fifo_play(void *data, const void *chunk, size_t size, GError **)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	// The first chunk only starts the clock: the first block goes out at once.
	if (!fd->timer->started)
		timer_start(fd->timer);

	// Room comes as the reader takes what is pending; a slow one holds playback back,
	// a stuck one no longer than stuck_ms.
	size_t room;
	void *dest;
	unsigned idle_waits = 0; // in which the reader took nothing
	while ((dest = fifo_room(*fd, &room)) == nullptr) {
		const size_t before = fifo_pending_size(*fd);
		fifo_flush(*fd);
		if (fifo_pending_size(*fd) < before) {
			idle_waits = 0;
		} else if (fd->stuck || ++idle_waits * write_wait_ms >= stuck_ms) {
			if (!fd->stuck)
				g_warning("Reader of FIFO \"%s\" takes nothing; discarding its audio "
				          "until it reads again",
				          fd->path.c_str());
			fd->stuck = true;
			fifo_account(*fd, fifo_drop_frames(*fd));
		}
	}

	const size_t n = std::min(size, room);
	memcpy(dest, chunk, n);
	fifo_buffer_append(fd->buffer, n);
	if (fifo_room(*fd, &room) == nullptr)
		fifo_flush(*fd);
	return n;
}

// Once the last chunk is played, the rest of the last block goes out in its time; to a
// stuck reader, none of it.
bool fifo_drain(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	if (fifo_pending_size(*fd) > 0)
		fifo_flush(*fd);
	if (fd->stuck)
		fifo_account(*fd, fifo_drop_frames(*fd));
	return fifo_pending_size(*fd) > 0 && !fd->stuck;
}

void fifo_cancel(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	timer_reset(fd->timer);
	fifo_drop_frames(*fd);
}

// Paused, the pipe stays open: the reader sees no data rather than an end, and need not
// be met again to resume.
bool fifo_pause(void *data)
{
	fifo_data *fd = static_cast<fifo_data *>(data);
	timer_reset(fd->timer);
	if (fifo_wait_for_leaving(*fd, write_wait_ms * 1000))
		fifo_lose_reader(*fd);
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

// Built-in outputs are not looked up beside a loaded record, where a drain would be found:
// this one is registered before main() reads the configuration.
[[maybe_unused]] const bool fifo_drain_registered = [] {
	audio_output_plugin_set_drain(&fifo_output_plugin, fifo_drain);
	return true;
}();

} // namespace qlx
