// input_stdio.cpp — a stdio FILE over an input stream.
#define G_LOG_DOMAIN "input"
#include "input/input_stdio.h"

#include "input/input_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace qlx {

namespace {

// Enough for the ID3v2 tag of most files at the start, and at the end for the APE
// footer, an ID3v1 tag and an ID3v2 footer; a small file fits whole.
constexpr size_t WINDOW_SIZE = 16 * 1024;

struct stdio_view {
	explicit stdio_view(input_stream *s) : is(s) {}

	input_stream *const is;
	int64_t position = 0; // of the next read
	int64_t window_start = 0;
	size_t window_length = 0;
	std::unique_ptr<char[]> window;
};

// Up to `size` bytes of the stream from `start`: how many there were, or -1.
ssize_t read_at(input_stream *is, int64_t start, char *buffer, size_t size)
{
	if (start != is->offset && !input_stream_seek(is, input_offset(start), SEEK_SET))
		return -1;
	// No read to learn that the end is reached.
	if (is->size >= 0)
		size = size_t(std::clamp<int64_t>(is->size - start, 0, int64_t(size)));

	size_t done = 0;
	while (done < size) {
		const size_t n = input_stream_read(is, buffer + done, size - done);
		if (n == 0) {
			if (input_stream_eof(is))
				break;
			return -1;
		}
		done += n;
	}
	return ssize_t(done);
}

ssize_t view_read(void *cookie, char *buffer, size_t size)
{
	auto *v = static_cast<stdio_view *>(cookie);
	const int64_t end = v->is->size; // -1: not announced
	if (size == 0 || (end >= 0 && v->position >= end))
		return 0;

	if (v->position < v->window_start ||
	    v->position >= v->window_start + int64_t(v->window_length)) {
		if (size >= WINDOW_SIZE) {
			const ssize_t n = read_at(v->is, v->position, buffer, size);
			if (n > 0)
				v->position += n;
			return n;
		}

		// Near the end, the window reaches back from it: readers of tags at the end
		// look at several places there.
		int64_t start = v->position;
		if (v->is->seekable && end >= 0 && start + int64_t(WINDOW_SIZE) > end)
			start = std::max<int64_t>(0, end - int64_t(WINDOW_SIZE));

		if (v->window == nullptr) {
			v->window.reset(new (std::nothrow) char[WINDOW_SIZE]);
			if (v->window == nullptr)
				return -1;
		}
		v->window_length = 0;
		const ssize_t n = read_at(v->is, start, v->window.get(), WINDOW_SIZE);
		if (n < 0)
			return -1;
		v->window_start = start;
		v->window_length = size_t(n);
		if (v->position >= start + n)
			return 0;
	}

	const size_t offset = size_t(v->position - v->window_start);
	const size_t n = std::min(size, v->window_length - offset);
	memcpy(buffer, v->window.get() + offset, n);
	v->position += int64_t(n);
	return ssize_t(n);
}

int view_seek(void *cookie, off64_t *offset, int whence)
{
	auto *v = static_cast<stdio_view *>(cookie);
	// Only the position moves; a read outside the window seeks the stream.
	const int64_t target = input_seek_target(v->position, v->is->size, *offset, whence);
	if (target < 0)
		return -1;
	v->position = target;
	*offset = target;
	return 0;
}

int view_close(void *cookie)
{
	delete static_cast<stdio_view *>(cookie);
	return 0;
}

} // namespace

FILE *input_stream_fopen(input_stream *is)
{
	auto *v = new (std::nothrow) stdio_view(is);
	if (v == nullptr)
		return nullptr;

	cookie_io_functions_t functions{};
	functions.read = view_read;
	if (is->seekable)
		functions.seek = view_seek;
	functions.close = view_close;

	FILE *file = fopencookie(v, "rb", functions);
	if (file == nullptr) {
		delete v;
		return nullptr;
	}
	return file;
}

} // namespace qlx
