// client_write.cpp — client output: the send buffer, direct writes and the bounded
// queue of deferred output for peers that read slowly.
#define G_LOG_DOMAIN "client"
#include "protocol/client.h"

#include "protocol/client_internal.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qlx {

namespace {

// Bytes written (0 when the socket would block); an error or end of file expires the
// client.
size_t client_write_direct(client *client, const char *data, size_t length)
{
	assert(!client_is_expired(client));
	assert(length > 0);

	gsize written = 0;
	GError *error = nullptr;
	const GIOStatus status = g_io_channel_write_chars(
	        client->channel.get(), data, static_cast<gssize>(length), &written, &error);
	switch (status) {
	case G_IO_STATUS_NORMAL:
		return written;

	case G_IO_STATUS_AGAIN:
		return 0;

	case G_IO_STATUS_EOF:
		client_set_expired(client);
		return 0;

	case G_IO_STATUS_ERROR:
		client_set_expired(client);
		g_warning("failed to write to %i: %s", static_cast<int>(client->num),
		          error->message);
		g_error_free(error);
		return 0;
	}

	return 0;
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

} // namespace

void client_write_deferred(client *client)
{
	while (!client->deferred_send.empty()) {
		std::string &buf = client->deferred_send.front();
		assert(!buf.empty());
		assert(buf.size() <= client->deferred_bytes);

		gsize written = 0;
		GError *error = nullptr;
		const GIOStatus status =
		        g_io_channel_write_chars(client->channel.get(), buf.data(),
		                                 static_cast<gssize>(buf.size()), &written, &error);
		if (status == G_IO_STATUS_AGAIN)
			break;

		if (status == G_IO_STATUS_EOF) {
			client_set_expired(client);
			break;
		}

		if (status == G_IO_STATUS_ERROR) {
			client_set_expired(client);
			g_warning("failed to flush buffer for %i: %s",
			          static_cast<int>(client->num), error->message);
			g_error_free(error);
			break;
		}

		if (written < buf.size()) {
			client->deferred_bytes -= written;
			buf.erase(0, written);
			break;
		}

		client->deferred_bytes -= buf.size() + CLIENT_DEFERRED_OVERHEAD;
		client->deferred_send.pop_front();
		g_timer_start(client->last_activity.get());
	}

	if (client->deferred_send.empty()) {
		assert(client->deferred_bytes == 0);
		g_debug("[%u] buffer empty %lu", client->num,
		        static_cast<unsigned long>(client->deferred_bytes));
	}
}

void client_write_output(client *client)
{
	if (client_is_expired(client) || client->send_buf_used == 0)
		return;

	if (client->deferred_send.empty()) {
		const size_t written =
		        client_write_direct(client, client->send_buf, client->send_buf_used);
		if (!client_is_expired(client) && written < client->send_buf_used) {
			client_defer_output(client, client->send_buf + written,
			                    client->send_buf_used - written);
			if (!client->deferred_send.empty())
				g_debug("[%u] buffer created", client->num);
		}
	} else {
		client_defer_output(client, client->send_buf, client->send_buf_used);
		if (!client_is_expired(client))
			client_write_deferred(client);
	}

	client->send_buf_used = 0;
}

void client_write(client *client, const char *data, size_t length)
{
	while (length > 0 && !client_is_expired(client)) {
		const size_t n = std::min(length, CLIENT_SEND_BUF_SIZE - client->send_buf_used);
		memcpy(client->send_buf + client->send_buf_used, data, n);
		client->send_buf_used += n;
		data += n;
		length -= n;

		if (client->send_buf_used >= CLIENT_SEND_BUF_SIZE)
			client_write_output(client);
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
