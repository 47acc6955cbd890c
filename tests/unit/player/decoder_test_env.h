// decoder_test_env.h — the decoder thread with fake plug-ins and fake input streams,
// driven by a test that plays the player's part: it sends the commands, and takes
// the chunks out of the pipe as the player thread would.
#pragma once
#include "pipe_consumer.h"
#include "waveform_decoder_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "core/notify.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/decoder_list.h"
#include "input/file_input_plugin.h"
#include "input/input_api.h"
#include "pcm/normalize.h"
#include "pcm/replay_gain.h"
#include "player/decoder_control.h"
#include "player/decoder_internal.h"
#include "player/decoder_output_format.h"
#include "player/decoder_thread.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ftw.h>
#include <stdio.h>

namespace qlx::test {

// "file", counting opens and closes so that tests see every stream released.
inline std::atomic<int> file_opens{0};
inline std::atomic<int> file_closes{0};

bool counting_file_open(input_stream *is, const char *uri);

inline void counting_file_close(input_stream *is)
{
	++file_closes;
	file_input_plugin.close(is);
}

inline size_t counting_file_read(input_stream *is, void *ptr, size_t size)
{
	return file_input_plugin.read(is, ptr, size);
}

inline bool counting_file_eof(input_stream *is)
{
	return file_input_plugin.eof(is);
}

inline bool counting_file_seek(input_stream *is, input_offset offset, int whence)
{
	return file_input_plugin.seek(is, offset, whence);
}

inline constexpr input_plugin counting_file_plugin = {
        .name = "file",
        .open = counting_file_open,
        .close = counting_file_close,
        .read = counting_file_read,
        .eof = counting_file_eof,
        .seek = counting_file_seek,
};

inline bool counting_file_open(input_stream *is, const char *uri)
{
	if (!file_input_plugin.open(is, uri))
		return false;
	is->plugin = &counting_file_plugin;
	++file_opens;
	return true;
}

// "test://" streams: remote songs with a MIME type, readiness, stream tags and
// stalls on demand. "test://fail..." cannot be opened.
struct remote_script {
	std::string mime;                // announced when not empty
	bool ready = true;               // ready at once after opening
	int buffer_result = 0;           // what buffer() says while not ready
	gate *buffer_gate = nullptr;     // the first buffer() call passes it
	std::string content;             // the bytes read serves
	bool stall = false;              // after content: nothing more, but no end either
	std::deque<unique_tag> tags;     // one per tag() call
	std::function<void()> on_buffer; // run by buffer() on a ready stream
	std::atomic<int> opens{0};
	std::atomic<int> closes{0};
	std::atomic<unsigned> buffer_calls{0};

	void reset()
	{
		mime.clear();
		ready = true;
		buffer_result = 0;
		buffer_gate = nullptr;
		content.clear();
		stall = false;
		tags.clear();
		on_buffer = nullptr;
		opens = 0;
		closes = 0;
		buffer_calls = 0;
	}
};

inline remote_script remote;

bool remote_open(input_stream *is, const char *uri);
void remote_close(input_stream *is);
tag *remote_tag(input_stream *is);
int remote_buffer(input_stream *is);
size_t remote_read(input_stream *is, void *ptr, size_t size);
bool remote_eof(input_stream *is);

inline constexpr input_plugin remote_plugin = {
        .name = "test",
        .open = remote_open,
        .close = remote_close,
        .tag = remote_tag,
        .buffer = remote_buffer,
        .read = remote_read,
        .eof = remote_eof,
};

inline bool remote_open(input_stream *is, const char *uri)
{
	if (!g_str_has_prefix(uri, "test://") || g_str_has_prefix(uri, "test://fail"))
		return false;

	is->plugin = &remote_plugin;
	is->ready = remote.ready;
	is->seekable = false;
	is->size = remote.stall ? -1 : input_offset(remote.content.size());
	if (!remote.mime.empty())
		is->mime = g_strdup(remote.mime.c_str());
	++remote.opens;
	return true;
}

inline void remote_close(input_stream *)
{
	++remote.closes;
}

inline tag *remote_tag(input_stream *)
{
	if (remote.tags.empty())
		return nullptr;
	tag *t = remote.tags.front().release();
	remote.tags.pop_front();
	return t;
}

inline int remote_buffer(input_stream *is)
{
	if (remote.buffer_calls++ == 0 && remote.buffer_gate != nullptr)
		remote.buffer_gate->pass();
	if (!is->ready)
		return remote.buffer_result;
	if (remote.on_buffer)
		remote.on_buffer();
	return 0;
}

inline size_t remote_read(input_stream *is, void *ptr, size_t size)
{
	const size_t offset = size_t(is->offset);
	const size_t n = std::min(size, remote.content.size() - offset);
	memcpy(ptr, remote.content.data() + offset, n);
	is->offset += input_offset(n);
	return n;
}

inline bool remote_eof(input_stream *is)
{
	return !remote.stall && size_t(is->offset) >= remote.content.size();
}

inline const input_plugin *const test_input_plugins[] = {
        &counting_file_plugin,
        &remote_plugin,
        nullptr,
};

// A chunk as the player received it.
inline unique_tag make_tag(std::initializer_list<std::pair<tag_type, const char *>> items)
{
	unique_tag t(tag_new());
	for (const auto &[type, value] : items)
		tag_add_item(t.get(), type, value);
	return t;
}

inline std::string tag_value(const tag *t, tag_type type)
{
	const char *value = t != nullptr ? tag_get_value(t, type) : nullptr;
	return value != nullptr ? value : "";
}

inline std::vector<uint8_t> as_bytes(const std::vector<int16_t> &samples)
{
	std::vector<uint8_t> bytes(samples.size() * sizeof(int16_t));
	memcpy(bytes.data(), samples.data(), bytes.size());
	return bytes;
}

class decoder_test : public ::testing::Test, public pipe_consumer {
protected:
	void SetUp() override
	{
		config_global_init();
		tag_pool_init();
		tag_lib_init();
		path_set_fs_charset("UTF-8");

		reset_decoder_scripts();
		remote.reset();
		file_opens = 0;
		file_closes = 0;

		decoder_plugin_replace_list(test_decoder_plugins);
		decoder_plugin_init_all();
		input_stream_replace_plugins(test_input_plugins);
		input_stream_global_init();

		saved_replay_gain_mode = replay_gain_mode;
		saved_normalization = normalizationEnabled;
		decoder_set_output_format_source(nullptr);

		const unique_gchar dir(g_dir_make_tmp("qlx-decoder-XXXXXX", nullptr));
		ASSERT_NE(dir, nullptr);
		tmp_dir = dir.get();

		notify_init(player_notify);
		dc_init();
	}

	void TearDown() override
	{
		// Nothing may stay blocked on a gate that the test did not open.
		wave.pause_gate.open();
		stream_gate.open();

		stop_decoder();
		dc_deinit();
		notify_deinit(player_notify);

		// Every exit path of a song releases its stream.
		EXPECT_EQ(file_opens, file_closes);
		EXPECT_EQ(remote.opens, remote.closes);

		received.clear();
		for (song *s : songs)
			song_free(s);
		songs.clear();
		remote.reset();
		nftw(
		        tmp_dir.c_str(),
		        [](const char *p, const struct stat *, int, struct FTW *) {
			        return remove(p);
		        },
		        8, FTW_DEPTH | FTW_PHYS);

		decoder_set_output_format_source(nullptr);
		replay_gain_mode = saved_replay_gain_mode;
		normalizationEnabled = saved_normalization;
		input_stream_global_finish();
		input_stream_replace_plugins(nullptr);
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(nullptr);
		tag_pool_deinit();
		path_global_finish();
		config_global_finish();
	}

	song *remote_song(const char *uri)
	{
		songs.push_back(song_remote_new(uri));
		return songs.back();
	}

	// A local file outside the database, with `content`.
	song *local_song(const char *name, const std::string &content = "")
	{
		const std::string path = tmp_dir + "/" + name;
		EXPECT_TRUE(g_file_set_contents(path.c_str(), content.data(),
		                                gssize(content.size()), nullptr));
		songs.push_back(song_file_new(path.c_str(), nullptr));
		return songs.back();
	}

	// Sleeps on the player's notify until the pipe holds n chunks.
	void wait_for_pipe(unsigned n)
	{
		while (!music_pipe_wake_at(pipe, n))
			notify_wait(player_notify);
	}

	// Starts the decoder thread on the local file `path`, with a pool of `chunks`.
	void play_path(const std::string &path, unsigned chunks = 256)
	{
		songs.push_back(song_file_new(path.c_str(), nullptr));
		start_decoder(chunks);
		dc_start(player_notify, songs.back());
	}

	// Plays `content` to its end over a stream that cannot seek.
	void play_remote(const std::string &name, std::string content, const char *mime)
	{
		remote.content = std::move(content);
		remote.mime = mime;
		start_decoder(256);
		dc_start(player_notify, remote_song(("test://host/" + name).c_str()));
		drain();
	}

	// Ends the decoder thread, so that the next case starts afresh.
	void finish_song()
	{
		dc_quit();
		take_chunks();
		music_pipe_free(pipe);
		music_buffer_free(buffer);
		pipe = nullptr;
		buffer = nullptr;
		received.clear();
		dc_deinit();
		dc_init();
	}

	bool failed()
	{
		const std::lock_guard lock(dc.mutex);
		return decoder_has_failed();
	}

	gate stream_gate; // for the fake input stream to hold the decoder thread at
	std::vector<song *> songs;
	std::string tmp_dir;

	int saved_replay_gain_mode = REPLAY_GAIN_OFF;
	bool saved_normalization = false;
};

} // namespace qlx::test
