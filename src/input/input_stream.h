// input_stream.h — the byte source a decoder reads a song from, and the calls that
// dispatch to the input plug-in which accepted the song's URI.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qlx {

struct input_plugin;
struct tag;

// Offsets and sizes are 32-bit throughout the input layer: files beyond 2 GiB are
// out of scope.
using input_offset = int32_t;

// Embedded by value in its owner; input_stream_open fills it. One thread at a time.
struct input_stream {
	const input_plugin *plugin = nullptr; // set by the plug-in that accepted the URI
	void *data = nullptr;                 // plug-in state
	bool ready = false;                   // size, MIME type and seekability are known
	bool seekable = false;                // seek may be called
	int error = 0;                        // last errno, or -1 for a transfer failure
	input_offset size = -1;               // -1 while the source has announced no size
	input_offset offset = 0;
	char *mime = nullptr; // g_malloc'd or nullptr; freed by input_stream_close
};

// Start-up and shutdown, main thread. Reads the "input" blocks; a block without
// "plugin" is fatal.
void input_stream_global_init();
void input_stream_global_finish();

// Offers the URI to every enabled plug-in in list order. False when none accepts;
// a stream whose open failed must not be closed.
bool input_stream_open(input_stream *is, const char *uri);
void input_stream_close(input_stream *is); // the record itself stays the caller's

// whence: 0 from the start, 1 from the current position, 2 from the end.
// False when the plug-in cannot seek.
bool input_stream_seek(input_stream *is, input_offset offset, int whence);

// Where a seek of `offset` from `whence` lands in a source that is at `position` and
// has `size` bytes (-1: unknown): an offset from 0 to INT32_MAX, or -1 when there is
// none. For plug-ins and views that seek by moving their own position.
int64_t input_seek_target(int64_t position, int64_t size, int64_t offset, int whence);

// A tag that arrived in the stream since the last call (the caller frees it),
// or nullptr.
struct tag *input_stream_tag(input_stream *is);

// Transfer work without consuming: -1 error, 0 nothing new, > 0 new data buffered.
int input_stream_buffer(input_stream *is);

// Does not wait: 0 means nothing now or an error; tell them apart with
// input_stream_eof. size must be positive.
size_t input_stream_read(input_stream *is, void *ptr, size_t size);
bool input_stream_eof(input_stream *is);

// Replaces the built-in plug-in list (nullptr-terminated) until called again with
// nullptr. Takes effect at the next input_stream_global_init; tests only.
void input_stream_replace_plugins(const input_plugin *const *plugins);

} // namespace qlx
