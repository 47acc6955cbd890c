// icy_metadata_fuzz.cpp — libFuzzer target: HTTP response headers, then a body with ICY
// metadata interleaved, through the HTTP input's header and write callbacks and its read
// path. The input is header lines up to an empty line, then the body; the body's first
// byte sets the size of the pieces it arrives and is read in.
#include "db/tag.h"
#include "db/tag_pool.h"
#include "input/curl_input_plugin.h"
#include "input/icy_metadata.h"
#include "input/input_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qlx::tag_pool_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *text = reinterpret_cast<const char *>(data);
	const std::string all(text, size);

	// The metadata text alone.
	qlx::tag_free(qlx::icy_parse_tag(all.c_str()));

	qlx::input_stream is;
	qlx::input_curl_open_offline(&is, "http://fuzz/");

	size_t pos = 0;
	while (pos < size) {
		const char *nl = static_cast<const char *>(memchr(text + pos, '\n', size - pos));
		const size_t end = nl != nullptr ? size_t(nl - text) : size;
		if (end == pos) {
			++pos;
			break;
		}
		std::string line(text + pos, end - pos);
		line += "\r\n";
		qlx::input_curl_headerfunction(line.data(), 1, line.size(), &is);
		pos = end + 1;
	}

	size_t piece = 1;
	if (pos < size)
		piece = size_t(data[pos++]) + 1;
	for (size_t p = pos; p < size; p += piece) {
		const size_t n = size - p < piece ? size - p : piece;
		qlx::input_curl_writefunction(const_cast<uint8_t *>(data + p), 1, n, &is);
	}

	char buffer[300];
	const size_t read_size = piece < sizeof(buffer) ? piece : sizeof(buffer);
	while (!qlx::input_stream_eof(&is)) {
		if (qlx::input_stream_read(&is, buffer, read_size) == 0)
			break;
		if (qlx::tag *tag = qlx::input_stream_tag(&is))
			qlx::tag_free(tag);
	}
	if (qlx::tag *tag = qlx::input_stream_tag(&is))
		qlx::tag_free(tag);
	qlx::input_stream_close(&is);
	return 0;
}
