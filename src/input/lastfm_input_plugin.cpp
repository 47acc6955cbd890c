// lastfm_input_plugin.cpp — input plug-in "lastfm": handshake, tuning and playlist on the
// radio web service, then the track's stream wrapped to deliver the track's tag.
#define G_LOG_DOMAIN "input_lastfm"
#include "input/lastfm_input_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "db/tag.h"
#include "input/input_api.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace qlx {

namespace {

constexpr size_t MAX_DOCUMENT = 4096;

// A web service that never answers must not hold the decoder thread for ever.
constexpr gint64 READY_BOUND_US = 30 * G_USEC_PER_SEC;

// Filled by lastfm_init and cleared by lastfm_finish. lastfm_open reads it without a lock, so
// neither may run while a stream is being opened.
struct lastfm_settings {
	std::string user;         // URI-escaped
	std::string password_md5; // 32 lowercase hexadecimal characters; never logged
	std::string host;         // scheme and host, without a final "/"
} settings;

// With no extra characters allowed and UTF-8 off, all but unreserved ASCII is percent-encoded: "a
// b&c" becomes "a%20b%26c", so a value cannot end its query parameter early.
std::string escape(const char *text)
{
	const unique_gchar escaped(g_uri_escape_string(text, nullptr, false));
	return escaped.get();
}

// The document at `url`, at most MAX_DOCUMENT bytes; nothing when it cannot be read
// whole (a stall counts as a failure).
std::optional<std::string> lastfm_fetch(const std::string &url)
{
	// A stream of its own, opened through the whole plug-in list while the caller's
	// input_stream_open is still in its loop. That works because opening only reads the shared
	// list. Every return after this point must close it.
	input_stream is;
	if (!input_stream_open(&is, url.c_str()))
		return std::nullopt;

	// The deadline covers the wait for ready only; the reads below have no time limit but give up
	// at the first empty read before the end.
	const gint64 deadline = g_get_monotonic_time() + READY_BOUND_US;
	while (!is.ready) {
		if (input_stream_buffer(&is) < 0 || g_get_monotonic_time() >= deadline) {
			input_stream_close(&is);
			return std::nullopt;
		}
	}

	std::string document(MAX_DOCUMENT, '\0');
	size_t length = 0;
	while (length < MAX_DOCUMENT) {
		const size_t n =
		        input_stream_read(&is, document.data() + length, MAX_DOCUMENT - length);
		if (n == 0) {
			if (input_stream_eof(&is))
				break;
			input_stream_close(&is);
			return std::nullopt;
		}
		length += n;
	}
	input_stream_close(&is);

	document.resize(length);
	return document;
}

// The value of a "name=value" line of the handshake; lines without a final newline
// do not count.
std::optional<std::string> handshake_value(const std::string &response, std::string_view name)
{
	// The first line with the name wins, and the value runs from its first "=", so "session=a=b"
	// gives "a=b". The result is a copy and does not depend on the response.
	size_t start = 0;
	for (size_t end; (end = response.find('\n', start)) != std::string::npos; start = end + 1) {
		const std::string_view line(response.data() + start, end - start);
		const size_t equals = line.find('=');
		if (equals != std::string_view::npos && line.substr(0, equals) == name)
			return std::string(line.substr(equals + 1));
	}
	return std::nullopt;
}

/* The wrapper around the track's stream */

struct lastfm_stream {
	input_plugin plugin; // first: the stream's `plugin` points here
	// The accepting plug-in and its state, taken out of the stream record while the wrapper stands
	// in their place.
	const input_plugin *inner_plugin;
	void *inner_data;
	struct tag *tag; // delivered once
};

lastfm_stream *wrapper_of(const input_stream *is)
{
	return static_cast<lastfm_stream *>(is->data);
}

// Runs `call` on the inner stream's own view of the record.
template <typename F> auto with_inner(input_stream *is, F call)
{
	// The inner plug-in finds its state in is->data, so both fields are swapped for the call and
	// put back after it. Size, offset, error and the rest are shared: the inner plug-in updates
	// them in the record directly.
	lastfm_stream *w = wrapper_of(is);
	is->plugin = w->inner_plugin;
	is->data = w->inner_data;
	auto result = call(is);
	// Saved again in case the call replaced its state pointer.
	w->inner_data = is->data;
	is->plugin = &w->plugin;
	is->data = w;
	return result;
}

size_t wrapper_read(input_stream *is, void *ptr, size_t size)
{
	return with_inner(
	        is, [&](input_stream *inner) { return inner->plugin->read(inner, ptr, size); });
}

bool wrapper_eof(input_stream *is)
{
	return with_inner(is, [](input_stream *inner) { return inner->plugin->eof(inner); });
}

bool wrapper_seek(input_stream *is, input_offset offset, int whence)
{
	return with_inner(is, [&](input_stream *inner) {
		return inner->plugin->seek(inner, offset, whence);
	});
}

int wrapper_buffer(input_stream *is)
{
	return with_inner(is, [](input_stream *inner) { return inner->plugin->buffer(inner); });
}

struct tag *wrapper_tag(input_stream *is)
{
	lastfm_stream *w = wrapper_of(is);
	struct tag *tag = w->tag;
	// The tag passes to the caller; clearing the field makes later calls return nullptr and keeps
	// wrapper_close from freeing it too.
	w->tag = nullptr;
	return tag;
}

void wrapper_close(input_stream *is)
{
	lastfm_stream *w = wrapper_of(is);
	// The inner fields go back for good, as its close must find its own state. The MIME string is
	// left to input_stream_close. The wrapper is deleted last, since it holds the tag and the
	// plug-in record the stream used until now.
	is->plugin = w->inner_plugin;
	is->data = w->inner_data;
	is->plugin->close(is);
	if (w->tag != nullptr)
		tag_free(w->tag);
	delete w;
}

void wrap(input_stream *is, struct tag *tag)
{
	auto *w = new lastfm_stream{};
	w->plugin.name = "lastfm";
	w->plugin.close = wrapper_close;
	w->plugin.read = wrapper_read;
	w->plugin.eof = wrapper_eof;
	w->plugin.tag = wrapper_tag;
	// Optional slots are filled only if the inner stream has them, so wrapper_seek and
	// wrapper_buffer need no null check and the dispatching calls fall back to "not supported" by
	// themselves.
	if (is->seekable)
		w->plugin.seek = wrapper_seek;
	if (is->plugin->buffer != nullptr)
		w->plugin.buffer = wrapper_buffer;
	// The inner fields must be saved before the two assignments below overwrite them.
	w->inner_plugin = is->plugin;
	w->inner_data = is->data;
	w->tag = tag;

	is->plugin = &w->plugin;
	is->data = w;
}

struct tag *track_tag(std::string_view track)
{
	struct tag *tag = tag_new();

	std::string_view text;
	tag->time = 0;
	if (lastfm_find_element(track, "duration", &text)) {
		const long ms = strtol(std::string(text).c_str(), nullptr, 0);
		// Milliseconds are rounded up to whole seconds: 215500 gives 216499 / 1000 = 216. A
		// missing, non-numeric or negative duration leaves 0.
		tag->time = ms > 0 ? int32_t((ms + 999) / 1000) : 0;
	}

	static constexpr struct {
		const char *element;
		tag_type type;
	} items[] = {
	        {"creator", TAG_ITEM_ARTIST},
	        {"title", TAG_ITEM_TITLE},
	        {"album", TAG_ITEM_ALBUM},
	};
	for (const auto &item : items)
		if (lastfm_find_element(track, item.element, &text))
			tag_add_item(tag, item.type, lastfm_decode_entities(text).c_str());

	return tag;
}

/* The plug-in */

bool lastfm_init(const config_param *param)
{
	const char *user = config_get_block_string(param, "user", nullptr);
	const char *password = config_get_block_string(param, "password", nullptr);
	// Both are needed for the handshake; without them the plug-in stays disabled.
	if (user == nullptr || password == nullptr)
		return false;

	std::string host = config_get_block_string(param, "host", LASTFM_DEFAULT_HOST);
	if (!g_str_has_prefix(host.c_str(), "http://") &&
	    !g_str_has_prefix(host.c_str(), "https://")) {
		g_warning("lastfm host \"%s\" is not an http:// or https:// address", host.c_str());
		return false;
	}
	while (!host.empty() && host.back() == '/')
		host.pop_back();

	settings.user = escape(user);
	settings.host = host;
	// A password of 32 characters is taken as its digest already.
	if (strlen(password) == 32) {
		settings.password_md5 = password;
	} else {
		const unique_gchar md5(g_compute_checksum_for_string(G_CHECKSUM_MD5, password, -1));
		settings.password_md5 = md5.get();
	}
	return true;
}

void lastfm_finish()
{
	settings = {};
}

bool lastfm_open(input_stream *is, const char *uri)
{
	static constexpr char prefix[] = "lastfm://";
	if (!g_str_has_prefix(uri, prefix))
		return false;

	// The requests build on each other: the handshake gives the session, adjust tunes that session
	// to the station, and the playlist is then asked for with the same session. A failed step
	// refuses the URI before the caller's stream is touched.
	const auto handshake = lastfm_fetch(
	        settings.host +
	        "/radio/handshake.php?version=1.1.1&platform=linux"
	        "&username=" +
	        settings.user + "&passwordmd5=" + settings.password_md5 + "&debug=0&partner=");
	if (!handshake)
		return false;

	const auto session = handshake_value(*handshake, "session");
	// Only the presence of "stream_url" counts; its value is not used, as the address comes from
	// the playlist.
	if (!session || !handshake_value(*handshake, "stream_url"))
		return false;
	const std::string session_escaped = escape(session->c_str());

	if (strlen(uri) > sizeof(prefix) - 1 &&
	    !lastfm_fetch(settings.host + "/radio/adjust.php?session=" + session_escaped +
	                  "&url=" + escape(uri) + "&debug=0"))
		return false;

	const auto playlist = lastfm_fetch(settings.host + "/radio/xspf.php?sk=" + session_escaped +
	                                   "&discovery=0&desktop=1.5.1.31879");
	if (!playlist)
		return false;

	// Both are views into playlist, which must therefore outlive them; track is read again for the
	// tag at the end. Only the first track is used.
	std::string_view track, location;
	if (!lastfm_find_element(*playlist, "track", &track) ||
	    !lastfm_find_element(track, "location", &location))
		return false;

	// The service names a remote stream: never a local file, nor a station of its own
	// (which would open this plug-in again, without end).
	const std::string url = lastfm_decode_entities(location);
	if (!g_str_has_prefix(url.c_str(), "http://") && !g_str_has_prefix(url.c_str(), "https://"))
		return false;
	if (!input_stream_open(is, url.c_str()))
		return false;

	// Comes after the open because wrap takes over the plug-in and state found in the record. The
	// tag is built only now, so no earlier return has one to free.
	wrap(is, track_tag(track));
	return true;
}

void lastfm_close(input_stream *is)
{
	wrapper_close(is);
}

struct tag *lastfm_tag(input_stream *is)
{
	return wrapper_tag(is);
}

} // namespace

bool lastfm_find_element(std::string_view xml, const char *name, std::string_view *text_r)
{
	const std::string open = std::string("<") + name;
	const std::string close = std::string("</") + name + ">";

	size_t p = 0;
	// The name must end where the match ends: a search for "track" passes over "<trackList>",
	// because "L" follows, and goes on to "<track>". An opening tag with attributes matches
	// through the white space.
	while ((p = xml.find(open, p)) != std::string_view::npos) {
		const size_t after = p + open.size();
		if (after < xml.size() && (xml[after] == '>' || g_ascii_isspace(xml[after])))
			break;
		p = after;
	}
	if (p == std::string_view::npos)
		return false;

	// Skips any attributes up to the end of the opening tag.
	const size_t start = xml.find('>', p);
	if (start == std::string_view::npos)
		return false;
	const size_t end = xml.find(close, start + 1);
	if (end == std::string_view::npos)
		return false;

	*text_r = xml.substr(start + 1, end - start - 1);
	return true;
}

std::string lastfm_decode_entities(std::string_view text)
{
	static constexpr struct {
		std::string_view entity;
		std::string_view replacement;
	} entities[] = {
	        {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&gt;", ">"}, {"&lt;", "<"},
	};

	std::string result(text);
	// One pass per entity, each over the result of the one before. Within a pass the search goes
	// on behind the match, so "&amp;amp;" becomes "&amp;" and not "&".
	for (const auto &e : entities) {
		std::string next;
		size_t start = 0;
		for (size_t p; (p = result.find(e.entity, start)) != std::string::npos;
		     start = p + e.entity.size()) {
			next.append(result, start, p - start);
			next.append(e.replacement);
		}
		next.append(result, start, std::string::npos);
		result = std::move(next);
	}
	return result;
}

// No read or eof here: a stream that lastfm_open accepted points to the wrapper's own record,
// which has them.
const input_plugin lastfm_input_plugin = {
        .name = "lastfm",
        .init = lastfm_init,
        .finish = lastfm_finish,
        .open = lastfm_open,
        .close = lastfm_close,
        .tag = lastfm_tag,
};

} // namespace qlx
