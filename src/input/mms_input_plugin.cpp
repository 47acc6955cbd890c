// mms_input_plugin.cpp — input plug-in "mms".
#define G_LOG_DOMAIN "input_mms"
#include "input/mms_input_plugin.h"

#include "input/input_api.h"

#include <glib.h>

#include <libmms/mmsx.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qlx {

namespace {

// Owned by the stream through is->data from a successful open until input_mms_close.
struct input_mms {
	mmsx_t *mms;
	bool eof;
};

input_mms *mms_of(input_stream *is)
{
	return static_cast<input_mms *>(is->data);
}

bool input_mms_open(input_stream *is, const char *uri)
{
	if (!g_str_has_prefix(uri, "mms://") && !g_str_has_prefix(uri, "mmsh://") &&
	    !g_str_has_prefix(uri, "mmst://") && !g_str_has_prefix(uri, "mmsu://"))
		return false;

	mmsx_t *mms = mmsx_connect(nullptr, nullptr, uri, 128 * 1024);
	if (mms == nullptr) {
		g_warning("mmsx_connect() failed");
		return false;
	}

	// The record is filled only once the connection stands, so a refusal leaves it unchanged for
	// the next plug-in. The size stays at -1.
	is->plugin = &mms_input_plugin;
	is->data = new input_mms{mms, false};
	is->ready = true;
	is->seekable = false;
	// Copied with GLib because input_stream_close releases it with g_free.
	is->mime = g_strdup("audio/x-ms-wma");
	return true;
}

size_t input_mms_read(input_stream *is, void *ptr, size_t size)
{
	input_mms *m = mms_of(is);
	// libmms counts in int.
	const int length = size > size_t(INT_MAX) ? INT_MAX : int(size);

	// Cleared first so that an old value is not reported as the cause of this read's failure.
	errno = 0;
	const int ret = mmsx_read(nullptr, m->mms, static_cast<char *>(ptr), length);
	if (ret > 0) {
		is->offset += input_offset(ret);
		return size_t(ret);
	}

	if (ret < 0) {
		is->error = errno;
		g_warning("mmsx_read() failed: %s", g_strerror(errno));
	}
	// Both the end and an error finish the stream for good. The end shows only at a read that
	// yields nothing, not with the last bytes.
	m->eof = true;
	return 0;
}

bool input_mms_eof(input_stream *is)
{
	return mms_of(is)->eof;
}

int input_mms_buffer(input_stream *)
{
	// Nothing is transferred ahead; input_mms_read does all the work.
	return 0;
}

bool input_mms_seek(input_stream *, input_offset, int)
{
	return false;
}

void input_mms_close(input_stream *is)
{
	input_mms *m = mms_of(is);
	mmsx_close(m->mms);
	delete m;
}

} // namespace

const input_plugin mms_input_plugin = {
        .name = "mms",
        .open = input_mms_open,
        .close = input_mms_close,
        .buffer = input_mms_buffer,
        .read = input_mms_read,
        .eof = input_mms_eof,
        .seek = input_mms_seek,
};

} // namespace qlx
