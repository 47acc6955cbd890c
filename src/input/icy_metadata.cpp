// icy_metadata.cpp — the parser of interleaved ICY metadata.
#define G_LOG_DOMAIN "icy_metadata"
#include "input/icy_metadata.h"

#include "db/tag.h"

#include <glib.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace qlx {

namespace {

// A value in single quotes loses both of them: 'Song' with its quotes has length 6 and becomes 4
// characters. The minimum length of 2 keeps a lone quote from counting as both ends.
void icy_add_item(struct tag *tag, const char *name, const char *value)
{
	if (strcmp(name, "StreamTitle") != 0) {
		g_debug("unknown icy-tag: '%s'", name);
		return;
	}

	size_t length = strlen(value);
	if (length >= 2 && value[0] == '\'' && value[length - 1] == '\'') {
		++value;
		length -= 2;
	}
	// An empty title adds no item. The length is passed along because a closing quote may still
	// follow the text.
	if (length > 0)
		tag_add_item_n(tag, TAG_ITEM_TITLE, value, length);
}

} // namespace

struct tag *icy_parse_tag(const char *text)
{
	struct tag *tag = tag_new();

	char **items = g_strsplit(text, ";", 0);
	for (char **item = items; *item != nullptr; ++item) {
		// Only name and value count: a value holding "=" is cut at it.
		char **parts = g_strsplit(*item, "=", 0);
		// The piece after a final ";" is empty, and g_strsplit turns an empty string into an empty
		// vector, so parts[0] is nullptr there.
		if (parts[0] != nullptr && parts[1] != nullptr)
			icy_add_item(tag, parts[0], parts[1]);
		g_strfreev(parts);
	}
	g_strfreev(items);

	return tag;
}

void icy_start(icy_metadata *im, size_t data_size)
{
	assert(data_size > 0);
	icy_deinit(im);
	im->data_size = data_size;
	im->data_rest = data_size;
	im->meta_size = 0;
}

void icy_reset(icy_metadata *im)
{
	if (!icy_defined(im))
		return;
	icy_deinit(im);
	im->meta_size = 0;
	im->data_rest = im->data_size;
}

// Leaves data_size and meta_size as they are, so icy_start and icy_reset clear meta_size
// themselves.
void icy_deinit(icy_metadata *im)
{
	g_free(im->meta_data);
	im->meta_data = nullptr;
	if (im->tag != nullptr) {
		tag_free(im->tag);
		im->tag = nullptr;
	}
}

// Audio bytes are deducted at once, so the caller must consume just what is returned. With
// data_rest 100 and length 4096 the result is 100, and the next call gives 0.
size_t icy_data(icy_metadata *im, size_t length)
{
	assert(length > 0);

	if (!icy_defined(im))
		return length;

	if (length < im->data_rest) {
		im->data_rest -= length;
		return length;
	}

	length = im->data_rest;
	im->data_rest = 0;
	return length;
}

size_t icy_meta(icy_metadata *im, const void *data, size_t length)
{
	assert(icy_defined(im));
	assert(im->data_rest == 0);
	assert(length > 0);

	const char *p = static_cast<const char *>(data);
	size_t header = 0;

	// A block may span calls. Given L = 3 and 20 bytes, this call takes 1 + 19 of them and leaves
	// 29 of the 48 for later calls.
	if (im->meta_size == 0) {
		const auto blocks = static_cast<unsigned char>(*p);
		++p;
		--length;
		header = 1;

		// An empty block means no news: a tag not yet taken stays.
		if (blocks == 0) {
			im->data_rest = im->data_size;
			return header;
		}

		im->meta_size = size_t(blocks) * 16;
		im->meta_position = 0;
		im->meta_data = static_cast<char *>(g_malloc(im->meta_size + 1));
	}

	const size_t n = std::min(im->meta_size - im->meta_position, length);
	memcpy(im->meta_data + im->meta_position, p, n);
	im->meta_position += n;

	if (im->meta_position == im->meta_size) {
		// The text may be padded with NULs; the terminator ends it anyway.
		im->meta_data[im->meta_size] = '\0';
		if (im->tag != nullptr)
			tag_free(im->tag);
		im->tag = icy_parse_tag(im->meta_data);

		g_free(im->meta_data);
		im->meta_data = nullptr;
		im->meta_size = 0;
		im->data_rest = im->data_size;
	}

	return header + n;
}

struct tag *icy_tag(icy_metadata *im)
{
	struct tag *tag = im->tag;
	im->tag = nullptr;
	return tag;
}

} // namespace qlx
