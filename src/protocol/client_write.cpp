// client_write.cpp — client output: the send buffer, direct writes and the bounded
// queue of deferred output for peers that read slowly.
#define G_LOG_DOMAIN "client"
#include "protocol/client.h"

#include "protocol/client_internal.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/uio.h>

namespace qlx {

namespace {

// Deferred buffers handed to the kernel in one call.
constexpr size_t CLIENT_MAX_IOVEC = 64;

// One sendmsg of the buffers; `more`: the rest of the answer follows at once, so the
// kernel may hold back a partial segment until then. False when nothing was written:
// the socket would block, or an error expired the client (logged after `what`).
bool client_send(client *client, const struct iovec *iov, size_t count, bool more,
                        const char *what, size_t *written_r)
{
	assert(!client_is_expired(client));

	if (client->transport != nullptr) {
		client->transport->send(client->transport_ctx, iov, count, written_r);
		return *written_r > 0;
	}

	struct msghdr msg {};
	msg.msg_iov = const_cast<struct iovec *>(iov);
	msg.msg_iovlen = count;
	const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
	const int fd = g_io_channel_unix_get_fd(client->channel.get());

	ssize_t n;
	do
		n = sendmsg(fd, &msg, flags);
	while (n < 0 && errno == EINTR);

	if (n >= 0) {
		*written_r = size_t(n);
		return true;
	}
	if (errno == EAGAIN || errno == EWOULDBLOCK)
		return false;

	const int e = errno;
	client_set_expired(client);
	g_warning("%s %i: %s", what, static_cast<int>(client->num), g_strerror(e));
	return false;
}

// Bytes written (0 when the socket would block).
size_t client_write_direct(client *client, const char *data, size_t length, bool more)
{
	assert(length > 0);

	const struct iovec iov = {const_cast<char *>(data), length};
	size_t written = 0;
	client_send(client, &iov, 1, more, "failed to write to", &written);
	return written;
}

void client_defer_output(client *client, const char *data, size_t length)
{
	assert(length > 0);

	client->deferred_bytes += length + CLIENT_DEFERRED_OVERHEAD;
	if (client->deferred_bytes > client_max_output_buffer_size) {
		g_warning("[%u] output buffer size (%lu) is larger than the max (%lu)", client->num,
		          static_cast<unsigned long>(client->deferred_bytes),
		          static_cast<unsigned long>(client_max_output_buffer_size));
		// The data is dropped with the connection.
		client_set_expired(client);
		return;
	}

	client->deferred_send.emplace_back(data, length);
}

// Drops the first `written` bytes of the queue.
void client_consume_deferred(client *client, size_t written)
{
	while (written > 0) {
		std::string &buf = client->deferred_send.front();
		assert(buf.size() <= client->deferred_bytes);
		if (written < buf.size()) {
			client->deferred_bytes -= written;
			buf.erase(0, written);
			return;
		}

		written -= buf.size();
		client->deferred_bytes -= buf.size() + CLIENT_DEFERRED_OVERHEAD;
		client->deferred_send.pop_front();
		g_timer_start(client->last_activity.get());
	}
}

// Writes the queue, oldest first and many buffers a call, as far as the socket takes
// it.
void client_send_deferred(client *client, bool more)
{
	while (!client->deferred_send.empty()) {
		struct iovec iov[CLIENT_MAX_IOVEC];
		size_t count = 0, total = 0;
		for (auto it = client->deferred_send.begin();
		     it != client->deferred_send.end() && count < CLIENT_MAX_IOVEC; ++it) {
			assert(!it->empty());
			iov[count++] = {it->data(), it->size()};
			total += it->size();
		}
		const bool rest = count < client->deferred_send.size();

		size_t written = 0;
		if (!client_send(client, iov, count, more || rest, "failed to flush buffer for",
		                 &written))
			break;

		client_consume_deferred(client, written);
		if (written < total)
			break; // the socket is full
	}

	if (client->deferred_send.empty()) {
		assert(client->deferred_bytes == 0);
		g_debug("[%u] buffer empty %lu", client->num,
		        static_cast<unsigned long>(client->deferred_bytes));
	}
}

void client_flush(client *client, bool more)
{
	if (client_is_expired(client) || client->send_buf_used == 0)
		return;

	if (client->deferred_send.empty()) {
		const size_t written =
		        client_write_direct(client, client->send_buf, client->send_buf_used, more);
		if (!client_is_expired(client) && written < client->send_buf_used) {
			client_defer_output(client, client->send_buf + written,
			                    client->send_buf_used - written);
			if (!client->deferred_send.empty())
				g_debug("[%u] buffer created", client->num);
		}
	} else {
		client_defer_output(client, client->send_buf, client->send_buf_used);
		if (!client_is_expired(client))
			client_send_deferred(client, more);
	}

	client->send_buf_used = 0;
}

} // namespace

void client_write_deferred(client *client)
{
	client_send_deferred(client, false);
}

void client_write_output(client *client)
{
	client_flush(client, false);
}

void client_write(client *client, const char *data, size_t length)
{
	while (length > 0 && !client_is_expired(client)) {
		// A full buffer is written only once more output is known to follow, so that
		// the last piece of an answer always goes out with the final flush.
		if (client->send_buf_used >= CLIENT_SEND_BUF_SIZE) {
			client_flush(client, true);
			continue;
		}

		const size_t n = std::min(length, CLIENT_SEND_BUF_SIZE - client->send_buf_used);
		memcpy(client->send_buf + client->send_buf_used, data, n);
		client->send_buf_used += n;
		data += n;
		length -= n;
	}
}

void client_puts(client *client, const char *s)
{
	client_write(client, s, strlen(s));
}

void client_vprintf(client *client, const char *fmt, va_list args)
{
	if (client_is_expired(client))
		return;

	va_list tmp;
	va_copy(tmp, args);
	const int length = vsnprintf(nullptr, 0, fmt, tmp);
	va_end(tmp);
	if (length <= 0)
		return;

	const auto buffer = std::make_unique<char[]>(size_t(length) + 1);
	vsnprintf(buffer.get(), size_t(length) + 1, fmt, args);
	client_write(client, buffer.get(), size_t(length));
}

void client_printf(client *client, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	client_vprintf(client, fmt, args);
	va_end(args);
}

} // namespace qlx
