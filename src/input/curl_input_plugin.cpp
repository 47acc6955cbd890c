// curl_input_plugin.cpp — input plug-in "curl": HTTP(S) streams on libcurl's multi
// interface, received into a queue of blocks.
#define G_LOG_DOMAIN "input_curl"
#include "input/curl_input_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "core/uri.h"
#include "db/tag.h"
#include "input/icy_metadata.h"
#include "input/input_api.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

namespace qlx {

namespace {

// The first bytes of a stream stay in memory, so that a decoder probing the format can
// rewind to offset 0 without a new request.
constexpr input_offset REWIND_LIMIT = 65536;

// The transfer pauses while this much is queued unread: a fast server's stream does not
// pile up in memory (the kernel's socket buffer and TCP hold the rest back), and the
// blocks of one burst are few enough for the allocator to reuse them.
constexpr size_t QUEUE_LIMIT = 64 * 1024;

// No header name or number of interest is this long.
constexpr size_t MAX_HEADER_SPAN = 64;

// One wait for network activity lasts at most this long (milliseconds), so that the
// reading thread gets back to its commands.
constexpr int WAIT_BOUND_MS = 1000;

struct curl_block {
	size_t size;     // > 0
	size_t consumed; // bytes already taken; < size while queued for reading
	unsigned char data[];
};

using block_ptr = std::unique_ptr<curl_block, free_with<g_free>>;
using block_queue = std::deque<block_ptr>;

struct input_curl {
	std::string url;
	std::string range; // of the current request; empty for the whole resource

	curl_slist *request_headers = nullptr;
	CURL *easy = nullptr; // only while a request is active
	CURLM *multi = nullptr;

	block_queue buffers; // received and not fully read
	size_t queued = 0;   // unread bytes in buffers
	bool buffered = false;
	bool eof = false;
	bool paused = false; // the write callback paused the transfer at QUEUE_LIMIT

	// Fully read blocks kept for rewinding; `rewind_possible` turns false for good once
	// ICY metadata is announced.
	block_queue rewind;
	bool rewind_possible = true;

	// Headers of a redirect response describe nothing that is streamed.
	bool redirect_headers = false;

	char error[CURL_ERROR_SIZE] = {};

	icy_metadata icy;
	std::string meta_name; // station name from the headers; empty when none
	struct tag *tag = nullptr;
};

// Plug-in-wide, written by init only.
struct curl_settings {
	curl_slist *http_200_aliases = nullptr;
	std::string proxy_host;
	unsigned proxy_port = 0;
	std::string proxy_user;
	std::string proxy_password;
	bool proxy_credentials = false;
	std::string ca_file;
} settings;

input_curl *curl_of(const input_stream *is)
{
	return static_cast<input_curl *>(is->data);
}

void replace_tag(struct tag *&slot, struct tag *fresh)
{
	if (slot != nullptr)
		tag_free(slot);
	slot = fresh;
}

// What verbose logs may show of a URL: no user name, password or query (a query may
// hold a token or a password digest).
std::string loggable_url(const std::string &url)
{
	const unique_gchar without_auth(uri_remove_auth(url.c_str()));
	std::string text = without_auth != nullptr ? without_auth.get() : url;
	const size_t query = text.find('?');
	if (query != std::string::npos)
		text.replace(query, std::string::npos, "?...");
	return text;
}

/* Requests */

void input_curl_easy_free(input_curl *c)
{
	c->paused = false;
	if (c->easy != nullptr) {
		curl_multi_remove_handle(c->multi, c->easy);
		curl_easy_cleanup(c->easy);
		c->easy = nullptr;
	}
	c->range.clear();
}

bool input_curl_easy_init(input_stream *is)
{
	input_curl *c = curl_of(is);
	c->eof = false;
	c->redirect_headers = false;

	c->easy = curl_easy_init();
	if (c->easy == nullptr) {
		g_warning("curl_easy_init() failed\n");
		return false;
	}
	if (curl_multi_add_handle(c->multi, c->easy) != CURLM_OK) {
		curl_easy_cleanup(c->easy);
		c->easy = nullptr;
		return false;
	}

	CURL *easy = c->easy;
	curl_easy_setopt(easy, CURLOPT_USERAGENT, "Quillo 0.16~git");
	curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, input_curl_headerfunction);
	curl_easy_setopt(easy, CURLOPT_HEADERDATA, is);
	curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, input_curl_writefunction);
	curl_easy_setopt(easy, CURLOPT_WRITEDATA, is);
	curl_easy_setopt(easy, CURLOPT_HTTP200ALIASES, settings.http_200_aliases);
	curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
	curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
	curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
	curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, c->error);
	// A stream server must not send the daemon to file:// or anywhere else.
#if LIBCURL_VERSION_NUM >= 0x075500
	curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
	curl_easy_setopt(easy, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
	curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
	// Several threads use libcurl; signals for time-outs would hit any of them.
	curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
	if (!settings.ca_file.empty())
		curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());

	if (!settings.proxy_host.empty())
		curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy_host.c_str());
	if (settings.proxy_port > 0)
		curl_easy_setopt(easy, CURLOPT_PROXYPORT, long(settings.proxy_port));
	if (settings.proxy_credentials) {
		const std::string credentials = settings.proxy_user + ":" + settings.proxy_password;
		curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, credentials.c_str());
	}

	if (curl_easy_setopt(easy, CURLOPT_URL, c->url.c_str()) != CURLE_OK)
		return false;
	curl_easy_setopt(easy, CURLOPT_HTTPHEADER, c->request_headers);
	if (!c->range.empty())
		curl_easy_setopt(easy, CURLOPT_RANGE, c->range.c_str());

	g_debug("GET %s%s%s", loggable_url(c->url).c_str(), c->range.empty() ? "" : " from ",
	        c->range.c_str());
	return true;
}

bool input_curl_send_request(input_curl *c)
{
	int running;
	CURLMcode mcode;
	do {
		mcode = curl_multi_perform(c->multi, &running);
	} while (mcode == CURLM_CALL_MULTI_PERFORM);

	if (mcode != CURLM_OK) {
		g_warning("curl_multi_perform() failed: %s\n", curl_multi_strerror(mcode));
		return false;
	}
	return true;
}

// The completion check: a finished transfer ends the stream; false when it failed.
bool input_curl_multi_info_read(input_stream *is)
{
	input_curl *c = curl_of(is);
	CURLMsg *msg;
	int msgs_in_queue;
	while ((msg = curl_multi_info_read(c->multi, &msgs_in_queue)) != nullptr) {
		if (msg->msg != CURLMSG_DONE)
			continue;

		c->eof = true;
		is->ready = true;

		if (msg->data.result != CURLE_OK) {
			g_warning("curl failed: %s\n",
			          c->error[0] != '\0' ? c->error
			                              : curl_easy_strerror(msg->data.result));
			is->error = -1;
			return false;
		}
	}
	return true;
}

// Waits for network activity until `deadline` (monotonic microseconds): -1 on an error,
// 0 when the deadline passed with nothing, positive otherwise (also when libcurl's own
// timer is due).
int input_curl_select(input_curl *c, gint64 deadline)
{
	assert(!c->eof);

	const gint64 remaining = deadline - g_get_monotonic_time();
	if (remaining <= 0)
		return 0;

	int numfds = 0;
	const CURLMcode mcode =
	        curl_multi_wait(c->multi, nullptr, 0, int((remaining + 999) / 1000), &numfds);
	if (mcode != CURLM_OK) {
		g_warning("curl_multi_wait() failed: %s\n", curl_multi_strerror(mcode));
		return -1;
	}
	if (numfds > 0)
		return numfds;
	return g_get_monotonic_time() < deadline ? 1 : 0;
}

// Lets a paused transfer go on once the queue has room; libcurl hands over the data it
// held back at once.
void input_curl_resume(input_curl *c)
{
	if (!c->paused || c->queued >= QUEUE_LIMIT)
		return;
	c->paused = false;
	curl_easy_pause(c->easy, CURLPAUSE_CONT);
}

int input_curl_buffer(input_stream *is)
{
	input_curl *c = curl_of(is);
	c->buffered = false;

	input_curl_resume(c);
	if (c->eof || c->paused)
		return c->buffered ? 1 : 0;

	if (!is->ready)
		input_curl_select(c, g_get_monotonic_time() + WAIT_BOUND_MS * 1000);

	int running;
	CURLMcode mcode;
	do {
		mcode = curl_multi_perform(c->multi, &running);
	} while (mcode == CURLM_CALL_MULTI_PERFORM && c->buffers.empty());

	if (mcode != CURLM_OK && mcode != CURLM_CALL_MULTI_PERFORM) {
		g_warning("curl_multi_perform() failed: %s\n", curl_multi_strerror(mcode));
		c->eof = true;
		is->ready = true;
		return -1;
	}

	if (!input_curl_multi_info_read(is))
		return -1;

	return c->buffered ? 1 : 0;
}

/* Reading */

// Marks `n` bytes of the first queued block read; a fully read block is retained for
// rewinding or freed.
void consume_buffer(input_curl *c, size_t n, bool retain)
{
	curl_block *block = c->buffers.front().get();
	block->consumed += n;
	c->queued -= n;
	if (block->consumed < block->size)
		return;

	block_ptr done = std::move(c->buffers.front());
	c->buffers.pop_front();
	if (retain)
		c->rewind.push_back(std::move(done));
}

// Copies audio bytes of the first queued block to `dest`; metadata bytes go to the ICY
// parser instead. The block outlives the loop: `length` never exceeds its unread bytes,
// so it is fully read only when `length` reaches 0.
size_t read_from_buffer(input_curl *c, unsigned char *dest, size_t length, bool retain)
{
	curl_block *block = c->buffers.front().get();
	length = std::min(length, block->size - block->consumed);

	size_t copied = 0;
	while (true) {
		const size_t audio = icy_data(&c->icy, length);
		if (audio > 0) {
			memcpy(dest + copied, block->data + block->consumed, audio);
			copied += audio;
			length -= audio;
			consume_buffer(c, audio, retain);
			if (length == 0)
				break;
		}

		const size_t meta = icy_meta(&c->icy, block->data + block->consumed, length);
		length -= meta;
		consume_buffer(c, meta, retain);
		if (length == 0)
			break;
	}
	return copied;
}

// The retention rule: fully read blocks are kept while everything read so far is.
bool retains(const input_stream *is, const input_curl *c)
{
	return c->rewind_possible && (!c->rewind.empty() || is->offset == 0);
}

void limit_rewind(input_stream *is, input_curl *c, bool retain)
{
	if (retain && is->offset > REWIND_LIMIT)
		c->rewind.clear();
}

size_t input_curl_read(input_stream *is, void *ptr, size_t size)
{
	input_curl *c = curl_of(is);

	const gint64 deadline = g_get_monotonic_time() + WAIT_BOUND_MS * 1000;
	CURLMcode mcode = CURLM_CALL_MULTI_PERFORM;
	while (!c->eof && c->buffers.empty()) {
		input_curl_resume(c);
		if (!c->buffers.empty())
			break;
		if (mcode != CURLM_CALL_MULTI_PERFORM && input_curl_select(c, deadline) <= 0)
			return 0;

		int running;
		mcode = curl_multi_perform(c->multi, &running);
		if (mcode != CURLM_OK && mcode != CURLM_CALL_MULTI_PERFORM) {
			g_warning("curl_multi_perform() failed: %s\n", curl_multi_strerror(mcode));
			c->eof = true;
			is->ready = true;
			return 0;
		}

		if (!input_curl_multi_info_read(is))
			return 0;
	}

	const bool retain = retains(is, c);
	auto *dest = static_cast<unsigned char *>(ptr);
	size_t copied = 0;
	while (copied < size && !c->buffers.empty())
		copied += read_from_buffer(c, dest + copied, size - copied, retain);

	if (icy_defined(&c->icy)) {
		struct tag *tag = icy_tag(&c->icy);
		if (tag != nullptr) {
			if (!c->meta_name.empty() && !tag_has_type(tag, TAG_ITEM_NAME))
				tag_add_item(tag, TAG_ITEM_NAME, c->meta_name.c_str());
			replace_tag(c->tag, tag);
		}
	}

	is->offset += input_offset(copied);
	limit_rewind(is, c, retain);
	return copied;
}

/* Seeking */

void input_curl_rewind(input_stream *is, input_curl *c)
{
	size_t restored = 0;
	if (!c->buffers.empty()) {
		curl_block *first = c->buffers.front().get();
		restored += first->consumed;
		c->queued += first->consumed;
		first->consumed = 0;
	}

	while (!c->rewind.empty()) {
		block_ptr block = std::move(c->rewind.back());
		c->rewind.pop_back();
		restored += block->size;
		c->queued += block->size;
		block->consumed = 0;
		c->buffers.push_front(std::move(block));
	}

	assert(restored == size_t(is->offset));
	(void)restored;
	is->offset = 0;
	icy_reset(&c->icy);
}

bool input_curl_seek(input_stream *is, input_offset offset, int whence)
{
	input_curl *c = curl_of(is);
	if (!is->ready)
		return false;

	if (whence == SEEK_SET && offset == 0) {
		if (is->offset == 0)
			return true;
		if (c->rewind_possible &&
		    (!c->rewind.empty() ||
		     (!c->buffers.empty() && c->buffers.front()->consumed == size_t(is->offset)))) {
			input_curl_rewind(is, c);
			return true;
		}
	}

	if (!is->seekable)
		return false;

	const int64_t target = input_seek_target(is->offset, is->size, offset, whence);
	if (target < 0)
		return false;

	// Forward within what has arrived: skip it.
	const bool retain = retains(is, c);
	while (target > is->offset && !c->buffers.empty()) {
		const curl_block *block = c->buffers.front().get();
		const size_t n = size_t(
		        std::min<int64_t>(block->size - block->consumed, target - is->offset));
		consume_buffer(c, n, retain);
		is->offset += input_offset(n);
	}
	limit_rewind(is, c, retain);
	if (target == is->offset)
		return true;

	input_curl_easy_free(c);
	c->buffers.clear();
	c->queued = 0;
	c->rewind.clear();
	icy_reset(&c->icy);
	is->offset = input_offset(target);

	// Nothing to ask for at the end.
	if (is->offset == is->size) {
		c->eof = true;
		return true;
	}

	if (is->offset > 0) {
		char range[32];
		snprintf(range, sizeof(range), "%" PRId64 "-", int64_t(is->offset));
		c->range = range;
	}
	if (!input_curl_easy_init(is)) {
		c->eof = true;
		return false;
	}

	return input_curl_send_request(c) && input_curl_multi_info_read(is);
}

/* Open and close */

void input_curl_free(input_stream *is)
{
	input_curl *c = curl_of(is);
	replace_tag(c->tag, nullptr);
	input_curl_easy_free(c);
	if (c->multi != nullptr)
		curl_multi_cleanup(c->multi);
	curl_slist_free_all(c->request_headers);
	icy_deinit(&c->icy);
	delete c;
	is->data = nullptr;
}

input_curl *input_curl_new(input_stream *is, const char *url)
{
	auto *c = new input_curl;
	c->url = url;
	c->request_headers = curl_slist_append(nullptr, "Icy-Metadata: 1");
	is->plugin = &curl_input_plugin;
	is->data = c;
	return c;
}

bool input_curl_open(input_stream *is, const char *url)
{
	if (!g_str_has_prefix(url, "http://") && !g_str_has_prefix(url, "https://"))
		return false;

	input_curl *c = input_curl_new(is, url);
	c->multi = curl_multi_init();
	if (c->multi == nullptr) {
		g_warning("curl_multi_init() failed\n");
		input_curl_free(is);
		return false;
	}

	if (!input_curl_easy_init(is) || !input_curl_send_request(c) ||
	    !input_curl_multi_info_read(is)) {
		input_curl_free(is);
		return false;
	}
	return true;
}

void input_curl_close(input_stream *is)
{
	input_curl_free(is);
}

bool input_curl_eof(input_stream *is)
{
	const input_curl *c = curl_of(is);
	return c->eof && c->buffers.empty();
}

struct tag *input_curl_tag(input_stream *is)
{
	input_curl *c = curl_of(is);
	struct tag *tag = c->tag;
	c->tag = nullptr;
	return tag;
}

bool input_curl_init(const config_param *param)
{
	const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
	if (code != CURLE_OK) {
		g_warning("curl_global_init() failed: %s\n", curl_easy_strerror(code));
		return false;
	}

	settings.http_200_aliases = curl_slist_append(settings.http_200_aliases, "ICY 200 OK");

	const char *host = config_get_block_string(param, "proxy", nullptr);
	const char *user, *password;
	if (host != nullptr) {
		settings.proxy_port = config_get_block_unsigned(param, "proxy_port", 0);
		user = config_get_block_string(param, "proxy_user", nullptr);
		password = config_get_block_string(param, "proxy_password", nullptr);
	} else {
		host = config_get_string(CONF_HTTP_PROXY_HOST, nullptr);
		settings.proxy_port = config_get_positive(CONF_HTTP_PROXY_PORT, 0);
		user = config_get_string(CONF_HTTP_PROXY_USER, nullptr);
		password = config_get_string(CONF_HTTP_PROXY_PASSWORD, "");
	}
	settings.proxy_host = host != nullptr ? host : "";
	settings.proxy_credentials = user != nullptr && password != nullptr;
	settings.proxy_user = user != nullptr ? user : "";
	settings.proxy_password = password != nullptr ? password : "";
	return true;
}

void input_curl_finish()
{
	curl_slist_free_all(settings.http_200_aliases);
	settings.http_200_aliases = nullptr;
	settings.proxy_host.clear();
	settings.proxy_port = 0;
	settings.proxy_user.clear();
	settings.proxy_password.clear();
	settings.proxy_credentials = false;
	curl_global_cleanup();
}

bool header_is(const char *name, size_t length, const char *wanted)
{
	return length == strlen(wanted) && g_ascii_strncasecmp(name, wanted, length) == 0;
}

// A decimal number that fills the text; false when it does not or is too large.
bool parse_decimal(const char *text, size_t length, uint64_t *value_r)
{
	if (length == 0 || length > 19)
		return false;
	uint64_t value = 0;
	for (size_t i = 0; i < length; ++i) {
		if (!g_ascii_isdigit(text[i]))
			return false;
		value = value * 10 + uint64_t(text[i] - '0');
	}
	*value_r = value;
	return true;
}

} // namespace

size_t input_curl_headerfunction(void *ptr, size_t size, size_t nmemb, void *stream)
{
	auto *is = static_cast<input_stream *>(stream);
	input_curl *c = curl_of(is);
	const size_t length = size * nmemb;
	const char *line = static_cast<const char *>(ptr);
	const char *end = line + length;

	// A status line starts each response, also of every redirect followed.
	if ((length >= 5 && memcmp(line, "HTTP/", 5) == 0) ||
	    (length >= 4 && memcmp(line, "ICY ", 4) == 0)) {
		const char *space = static_cast<const char *>(memchr(line, ' ', length));
		c->redirect_headers = space != nullptr && end - space > 1 && space[1] == '3';
		return length;
	}
	if (c->redirect_headers)
		return length;

	const char *colon = static_cast<const char *>(memchr(line, ':', length));
	if (colon == nullptr || size_t(colon - line) >= MAX_HEADER_SPAN)
		return length;
	const size_t name_length = size_t(colon - line);

	const char *value = colon + 1;
	while (value < end && g_ascii_isspace(*value))
		++value;
	const char *value_end = end;
	while (value_end > value && g_ascii_isspace(value_end[-1]))
		--value_end;
	const size_t value_length = size_t(value_end - value);
	const bool short_span = size_t(value_end - line) < MAX_HEADER_SPAN;

	if (header_is(line, name_length, "accept-ranges")) {
		if (!icy_defined(&c->icy))
			is->seekable = true;
	} else if (header_is(line, name_length, "content-length")) {
		uint64_t n;
		if (short_span && parse_decimal(value, value_length, &n)) {
			const uint64_t total = uint64_t(is->offset) + n;
			// Offsets are 32-bit: a larger stream has no size we can hold.
			is->size = total <= uint64_t(INT32_MAX) ? input_offset(total) : -1;
		}
	} else if (header_is(line, name_length, "content-type")) {
		g_free(is->mime);
		is->mime = g_strndup(value, value_length);
	} else if (header_is(line, name_length, "icy-name") ||
	           header_is(line, name_length, "ice-name") ||
	           header_is(line, name_length, "x-audiocast-name")) {
		c->meta_name.assign(value, value_length);
		struct tag *tag = tag_new();
		tag_add_item_n(tag, TAG_ITEM_NAME, value, value_length);
		replace_tag(c->tag, tag);
	} else if (header_is(line, name_length, "icy-metaint")) {
		uint64_t n;
		if (!short_span || icy_defined(&c->icy) || !parse_decimal(value, value_length, &n))
			return length;
		g_debug("icy-metaint=%zu", size_t(n));
		if (n > 0) {
			icy_start(&c->icy, size_t(n));
			is->seekable = false;
			c->rewind_possible = false;
			c->rewind.clear();
		}
	}

	return length;
}

size_t input_curl_writefunction(void *ptr, size_t size, size_t nmemb, void *stream)
{
	auto *is = static_cast<input_stream *>(stream);
	input_curl *c = curl_of(is);
	const size_t length = size * nmemb;
	if (length == 0)
		return 0;
	if (c->queued >= QUEUE_LIMIT && c->easy != nullptr) {
		c->paused = true;
		return CURL_WRITEFUNC_PAUSE;
	}

	block_ptr block(static_cast<curl_block *>(g_malloc(sizeof(curl_block) + length)));
	block->size = length;
	block->consumed = 0;
	memcpy(block->data, ptr, length);
	c->buffers.push_back(std::move(block));
	c->queued += length;

	c->buffered = true;
	is->ready = true;
	return length;
}

void input_curl_set_ca_file(const char *path)
{
	settings.ca_file = path != nullptr ? path : "";
}

void input_curl_open_offline(input_stream *is, const char *url)
{
	input_curl *c = input_curl_new(is, url);
	c->eof = true;
	is->ready = true;
}

const input_plugin curl_input_plugin = {
        .name = "curl",
        .init = input_curl_init,
        .finish = input_curl_finish,
        .open = input_curl_open,
        .close = input_curl_close,
        .tag = input_curl_tag,
        .buffer = input_curl_buffer,
        .read = input_curl_read,
        .eof = input_curl_eof,
        .seek = input_curl_seek,
};

} // namespace qlx
