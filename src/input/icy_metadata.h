// icy_metadata.h — the metadata that ICY (Shoutcast/Icecast) servers interleave with the
// audio: after every `data_size` audio bytes one length byte L, then 16 × L bytes of
// "name='value';" text. The parser tells a reader which bytes are audio and turns each
// complete block's "StreamTitle" into a tag. One thread at a time.
#pragma once
#include <cstddef>

namespace qlx {

struct tag;

struct icy_metadata {
	size_t data_size = 0; // the interval; 0: metadata not in use
	size_t data_rest = 0; // audio bytes before the next length byte
	size_t meta_size = 0; // length of the block being read; 0: the length byte is next
	size_t meta_position = 0;
	char *meta_data = nullptr; // meta_size + 1 bytes while a block is read
	struct tag *tag = nullptr; // from the last complete block, not yet taken
};

inline bool icy_defined(const icy_metadata *im)
{
	return im->data_size > 0;
}

// Starts parsing with the interval the server announced (> 0).
void icy_start(icy_metadata *im, size_t data_size);

// Drops a partly read block and an untaken tag; the next byte is audio again.
void icy_reset(icy_metadata *im);
void icy_deinit(icy_metadata *im);

// How many of the next `length` bytes (> 0) are audio: all of them when the parser is
// not in use, 0 when a metadata block comes first.
size_t icy_data(icy_metadata *im, size_t length);

// Consumes metadata from `data` (only when icy_data gave 0); returns the bytes taken.
size_t icy_meta(icy_metadata *im, const void *data, size_t length);

// The tag of the last complete block (the caller frees it), or nullptr.
struct tag *icy_tag(icy_metadata *im);

// The tag a metadata text (NUL-terminated) describes: "StreamTitle" becomes `Title`.
// Never nullptr; empty when the text names no title.
struct tag *icy_parse_tag(const char *text);

} // namespace qlx
