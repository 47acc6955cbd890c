// decoder_thread.cpp — the decoder thread: takes commands from `dc`, opens each song's
// input stream and hands it to the decoder plug-ins that claim it.
#define G_LOG_DOMAIN "decoder"
#include "player/decoder_thread.h"

#include "archive/archive_list.h"
#include "core/free_with.h"
#include "core/notify.h"
#include "core/uri.h"
#include "db/database.h"
#include "db/mapper.h"
#include "db/song.h"
#include "decoder/decoder_api.h"
#include "decoder/decoder_list.h"
#include "input/input_stream.h"
#include "player/decoder_control.h"
#include "player/decoder_internal.h"

#include <glib.h>

#include <cassert>
#include <cstdio>
#include <system_error>

namespace qlx {

namespace {

using dc_lock = std::unique_lock<std::mutex>;

void signal_player(dc_lock &lock)
{
	lock.unlock();
	notify_signal(*dc.client_notify);
	lock.lock();
}

// The song's input stream; closed on every way out of the song.
struct song_stream {
	input_stream is;
	bool is_open = false;

	song_stream() = default;
	song_stream(const song_stream &) = delete;
	song_stream &operator=(const song_stream &) = delete;

	~song_stream() { close(); }

	bool open(const char *uri)
	{
		assert(!is_open);
		is_open = input_stream_open(&is, uri);
		return is_open;
	}

	void close()
	{
		if (is_open)
			input_stream_close(&is);
		is_open = false;
	}
};

// Hands the open, ready stream to the plug-in. True when the plug-in announced a
// format, even if it failed later.
bool decoder_stream_decode(dc_lock &lock, const decoder_plugin &plugin, decoder &decoder,
                           input_stream &is)
{
	assert(plugin.stream_decode != nullptr);
	assert(decoder.stream_tag == nullptr);
	assert(decoder.decoder_tag == nullptr);
	assert(is.ready);
	assert(dc.state == DECODE_STATE_START);

	lock.unlock();

	// A stream that cannot seek is handed over where it stands.
	input_stream_seek(&is, 0, SEEK_SET);
	plugin.stream_decode(&decoder, &is);

	lock.lock();

	assert(dc.state == DECODE_STATE_START || dc.state == DECODE_STATE_DECODE);
	return dc.state == DECODE_STATE_DECODE;
}

bool decoder_file_decode(dc_lock &lock, const decoder_plugin &plugin, decoder &decoder,
                         const char *path)
{
	assert(plugin.file_decode != nullptr);
	assert(decoder.stream_tag == nullptr);
	assert(decoder.decoder_tag == nullptr);
	assert(path != nullptr && path[0] == '/');
	assert(dc.state == DECODE_STATE_START);

	lock.unlock();
	plugin.file_decode(&decoder, path);
	lock.lock();

	assert(dc.state == DECODE_STATE_START || dc.state == DECODE_STATE_DECODE);
	return dc.state == DECODE_STATE_DECODE;
}

// A local file: the plug-ins for its suffix in registry order. A file decoder opens
// the file itself, so the stream is closed for it and reopened for a stream decoder
// that follows.
bool decode_local_file(dc_lock &lock, decoder &decoder, song_stream &stream, const char *path)
{
	const char *suffix = uri_get_suffix(path);
	decoder_plugin_cursor cursor;

	for (const decoder_plugin *plugin = decoder_plugin_from_suffix(suffix, false, cursor);
	     plugin != nullptr; plugin = decoder_plugin_from_suffix(suffix, true, cursor)) {
		bool success;
		if (plugin->file_decode != nullptr) {
			stream.close();
			success = decoder_file_decode(lock, *plugin, decoder, path);
		} else if (plugin->stream_decode != nullptr) {
			if (!stream.is_open) {
				// Local streams are ready once open; one that is not
				// cannot be handed to a plug-in.
				if (!stream.open(path))
					continue;
				if (!stream.is.ready) {
					stream.close();
					continue;
				}
			}
			success = decoder_stream_decode(lock, *plugin, decoder, stream.is);
		} else {
			continue;
		}

		if (success)
			return true;
	}

	return false;
}

using plugin_lookup = const decoder_plugin *(*)(const char *, bool, decoder_plugin_cursor &);

bool decode_stream_by(plugin_lookup lookup, const char *key, dc_lock &lock, decoder &decoder,
                      input_stream &is)
{
	decoder_plugin_cursor cursor;
	for (const decoder_plugin *plugin = lookup(key, false, cursor); plugin != nullptr;
	     plugin = lookup(key, true, cursor))
		if (plugin->stream_decode != nullptr &&
		    decoder_stream_decode(lock, *plugin, decoder, is))
			return true;

	return false;
}

// A remote stream: the plug-ins for its MIME type, then those for its suffix.
bool decode_remote_stream(dc_lock &lock, decoder &decoder, input_stream &is, const char *uri)
{
	return decode_stream_by(decoder_plugin_from_mime_type, is.mime, lock, decoder, is) ||
	       decode_stream_by(decoder_plugin_from_suffix, uri_get_suffix(uri), lock, decoder, is);
}

// A member inside an archive file is no file for a file decoder to open: the stream
// decoders for its suffix, then those for the stream's MIME type.
bool decode_archive_member(dc_lock &lock, decoder &decoder, input_stream &is, const char *path)
{
	const char *suffix = uri_get_suffix(path);
	return decode_stream_by(decoder_plugin_from_suffix, suffix, lock, decoder, is) ||
	       decode_stream_by(decoder_plugin_from_mime_type, is.mime, lock, decoder, is);
}

// Until the stream knows its size and type. False when the song ends here, with the
// state set.
bool wait_for_stream_ready(dc_lock &lock, song_stream &stream)
{
	while (!stream.is.ready) {
		if (dc.command == DECODE_COMMAND_STOP) {
			dc.state = DECODE_STATE_STOP;
			return false;
		}

		lock.unlock();
		const int result = input_stream_buffer(&stream.is);
		lock.lock();

		if (result < 0) {
			dc.state = DECODE_STATE_ERROR;
			return false;
		}
	}

	if (dc.command == DECODE_COMMAND_STOP) {
		dc.state = DECODE_STATE_STOP;
		return false;
	}

	return true;
}

void decoder_run_song(dc_lock &lock)
{
	const song *song = dc.next_song;
	const bool local = song_is_file(song);
	const unique_gchar uri(local ? map_song_fs(song) : song_get_uri(song));
	if (uri == nullptr) {
		dc.state = DECODE_STATE_ERROR;
		return;
	}

	dc.current_song = dc.next_song;

	song_stream stream;
	if (!stream.open(uri.get())) {
		dc.state = DECODE_STATE_ERROR;
		return;
	}

	decoder decoder;
	decoder.start_where = dc.start_where;
	if (local) {
		// The update thread replaces a database song's tag under the database lock.
		const auto db = db_lock();
		if (song->tag != nullptr)
			decoder.song_tag.reset(tag_dup(song->tag));
	}

	// Acknowledges START: the player goes on before anything is decoded.
	dc.state = DECODE_STATE_START;
	dc.command = DECODE_COMMAND_NONE;
	signal_player(lock);

	if (!wait_for_stream_ready(lock, stream)) {
		lock.unlock();
		stream.close();
		lock.lock();
		return;
	}

	pcm_convert_init(decoder.conv_state);

	bool success;
	if (!local)
		success = decode_remote_stream(lock, decoder, stream.is, uri.get());
	else if (archive_member_stat(uri.get()))
		success = decode_archive_member(lock, decoder, stream.is, uri.get());
	else
		success = decode_local_file(lock, decoder, stream, uri.get());

	lock.unlock();

	pcm_convert_deinit(decoder.conv_state);
	if (decoder.chunk != nullptr)
		decoder_flush_chunk(&decoder);
	stream.close();
	decoder.song_tag.reset();
	decoder.stream_tag.reset();
	decoder.decoder_tag.reset();

	lock.lock();
	dc.state = success ? DECODE_STATE_STOP : DECODE_STATE_ERROR;
}

void decoder_task()
{
	dc_lock lock(dc.mutex);

	do {
		assert(dc.state == DECODE_STATE_STOP || dc.state == DECODE_STATE_ERROR);

		switch (dc.command.load()) {
		case DECODE_COMMAND_START:
			decoder_run_song(lock);
			// A SEEK the plug-in left unanswered (it came as the song ended)
			// did not happen.
			if (dc.command == DECODE_COMMAND_SEEK)
				dc.seek_error = true;
			dc.command = DECODE_COMMAND_NONE;
			signal_player(lock);
			break;

		case DECODE_COMMAND_SEEK:
			// Nothing to seek in: restarting the song from its beginning would
			// pass for a seek that did not land.
			dc.seek_error = true;
			dc.command = DECODE_COMMAND_NONE;
			signal_player(lock);
			break;

		case DECODE_COMMAND_STOP:
			dc.command = DECODE_COMMAND_NONE;
			signal_player(lock);
			break;

		case DECODE_COMMAND_NONE:
			dc.cond.wait(lock);
			break;
		}
	} while (dc.command != DECODE_COMMAND_NONE || !dc.quit);
}

} // namespace

void decoder_thread_start(notify &client)
{
	assert(!dc.thread.joinable());

	{
		const std::lock_guard lock(dc.mutex);
		dc.client_notify = &client;
	}

	try {
		dc.thread = std::thread(decoder_task);
	} catch (const std::system_error &e) {
		g_error("Failed to spawn decoder task: %s", e.what());
	}
}

} // namespace qlx
