// output_internal.h — the record of one configured output, shared by the modules of the
// output framework (and by tests of it). Other code goes through output_all.h.
#pragma once
#include "core/notify.h"
#include "output/stopwatch.h"
#include "pcm/audio_format.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qlx {

struct audio_output_plugin;
typedef bool (*audio_output_drain_fn)(void *data);
struct filter;
struct mixer;
struct music_chunk;
struct music_pipe;

enum audio_output_command {
	AO_COMMAND_NONE = 0,
	AO_COMMAND_OPEN = 1,
	AO_COMMAND_REOPEN = 2, // the input format changed
	AO_COMMAND_CLOSE = 3,
	AO_COMMAND_PAUSE = 4,
	AO_COMMAND_CANCEL = 5, // drop what is queued
	AO_COMMAND_KILL = 6,
	AO_COMMAND_DRAIN = 7, // play out what the device holds; finished at once
};

// Fields without a note are written by the controlling thread (main thread at start-up
// and shutdown, player thread during playback) while the output thread is idle or
// waiting for a command, and read by the output thread after the hand-shake.
struct audio_output {
	std::string name; // the block's "name", or "default detected output"
	const audio_output_plugin *plugin = nullptr;
	audio_output_drain_fn drain = nullptr; // the plug-in's, found beside its record
	void *data = nullptr;                  // the plugin instance
	struct mixer *mixer = nullptr;

	bool config_audio_format = false; // out_audio_format holds the block's "format"
	std::atomic<bool> enabled{true};  // main thread writes, player thread reads

	// Written by the output thread under mutex; read anywhere.
	std::atomic<bool> open{false};
	// Written by the output thread: it is in its pause loop.
	std::atomic<bool> pause{false};

	// Set when opening or playing failed: blocks reopening for 10 s. Guarded by mutex,
	// since the output thread starts it while the controlling thread tests it.
	std::optional<stopwatch> fail_timer;

	audio_format in_audio_format{};
	audio_format out_audio_format{}; // output thread, once the device is open

	struct filter *filter = nullptr; // volume (with a software mixer), then convert
	struct filter *convert_filter = nullptr;

	std::thread thread;   // not joinable until first opened
	struct notify notify; // the output thread sleeps on it
	std::atomic<audio_output_command> command{AO_COMMAND_NONE};

	// The shared pipe while open; the output thread drops it when it closes itself.
	std::atomic<music_pipe *> pipe{nullptr};

	// Guards open (writes), fail_timer, chunk_finished and draining, and chunk where
	// noted.
	std::mutex mutex;
	// Being played or last played; nullptr: start at the head of the pipe. Set back
	// to nullptr under mutex only. While the output thread plays (chunk_finished
	// false) it moves chunk on through the pipe without the mutex, and the controlling
	// thread may read it without the mutex: a chunk before it is played.
	std::atomic<music_chunk *> chunk{nullptr};
	bool chunk_finished = false; // the thread has finished chunk and stopped
	bool draining = false;       // from taking a DRAIN until the device is empty
};

// Seconds after a failure during which an output is not reopened automatically.
inline constexpr double AUDIO_OUTPUT_FAIL_DELAY = 10.0;

// The controlling thread sleeps on it while output threads finish commands.
extern struct notify audio_output_client_notify;
// The player's notify: output threads signal it each time they stop playing.
extern struct notify *audio_output_player_notify;

} // namespace qlx
