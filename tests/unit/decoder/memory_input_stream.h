// memory_input_stream.h — an input stream over bytes in memory, for decoder and input
// tests. Serves at most `piece` bytes per read, as a network stream may; seeks only
// once `is.seekable` is set.
#pragma once
#include "input/input_api.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qlx::test {

struct memory_input {
	std::string bytes;
	size_t piece = SIZE_MAX;
	std::vector<size_t> requests; // the size of every read asked for
	unsigned seeks = 0;
	input_stream is;

	explicit memory_input(std::string data, size_t piece_size = SIZE_MAX)
	    : bytes(std::move(data)), piece(piece_size)
	{
		is.plugin = &plugin;
		is.data = this;
		is.ready = true;
		is.size = static_cast<input_offset>(bytes.size());
	}

	memory_input(const memory_input &) = delete;
	memory_input &operator=(const memory_input &) = delete;

	static memory_input &of(input_stream *is) { return *static_cast<memory_input *>(is->data); }

	static size_t read(input_stream *is, void *ptr, size_t size)
	{
		memory_input &m = of(is);
		m.requests.push_back(size);
		const size_t offset = static_cast<size_t>(is->offset);
		const size_t n = std::min({size, m.piece, m.bytes.size() - offset});
		memcpy(ptr, m.bytes.data() + offset, n);
		is->offset += static_cast<input_offset>(n);
		return n;
	}

	static bool seek(input_stream *is, input_offset offset, int whence)
	{
		if (!is->seekable)
			return false;
		++of(is).seeks;
		const input_offset base = whence == SEEK_SET   ? 0
		                          : whence == SEEK_CUR ? is->offset
		                                               : is->size;
		if (base + offset < 0 || base + offset > is->size)
			return false;
		is->offset = base + offset;
		return true;
	}

	static bool eof(input_stream *is) { return is->offset >= is->size; }

	static void close(input_stream *) {}

	static constexpr input_plugin plugin = {
	        .name = "memory",
	        .close = close,
	        .read = read,
	        .eof = eof,
	        .seek = seek,
	};
};

} // namespace qlx::test
