// tag_ape.cpp — APEv2 tags: a 32-byte footer at the end of the file, items before it.
#define G_LOG_DOMAIN "ape"
#include "decoder/tag_ape.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/free_with.h"
#include "db/tag.h"

namespace qlx {

namespace {

// Turns the APEv2 tag at the end of a file into a tag. The footer is checked first and gives the
// item count and block length; the block is then read into memory whole and walked item by item,
// adding the text values whose key is in the table. Loading by path only opens the file around
// this.
constexpr size_t APE_FOOTER_SIZE = 32;
constexpr uint32_t APE_VERSION = 2000;
constexpr uint32_t APE_TAG_MIN = APE_FOOTER_SIZE + 10;
constexpr uint32_t APE_TAG_MAX = 1024 * 1024;
constexpr uint32_t APE_ITEM_KIND_MASK = 0x6; // bits 1-2; 0 is UTF-8 text

// One key per tag type index from 0; nullptr where APE has no key for the type.
constexpr const char *ape_keys[] = {
        "artist", nullptr, "album", nullptr, nullptr, "title",   "track",
        nullptr,  "genre", "year",  nullptr, nullptr, "comment",
};

uint32_t read_le32(const unsigned char *p)
{
	uint32_t v;
	// Copied because items vary in length, so `p` may be unaligned.
	memcpy(&v, p, sizeof(v));
	return GUINT32_FROM_LE(v);
}

bool key_equals(std::string_view key, const char *name)
{
	return key.size() == strlen(name) && g_ascii_strncasecmp(key.data(), name, key.size()) == 0;
}

bool read_items(FILE *file, std::vector<unsigned char> &items, uint32_t *count_r)
{
	unsigned char footer[APE_FOOTER_SIZE];
	if (fseek(file, -static_cast<long>(APE_FOOTER_SIZE), SEEK_END) != 0 ||
	    fread(footer, 1, sizeof(footer), file) != sizeof(footer))
		return false;

	if (memcmp(footer, "APETAGEX", 8) != 0 || read_le32(footer + 8) != APE_VERSION)
		return false;

	const uint32_t length = read_le32(footer + 12);
	// The length covers items and footer: 100 means 68 bytes of items, starting 100 bytes before
	// the end. The lower bound also keeps the subtraction below from wrapping.
	if (length <= APE_TAG_MIN || length > APE_TAG_MAX)
		return false;

	items.resize(length - APE_FOOTER_SIZE);
	if (fseek(file, -static_cast<long>(length), SEEK_END) != 0 ||
	    fread(items.data(), 1, items.size(), file) != items.size())
		return false;

	*count_r = read_le32(footer + 16);
	return true;
}

} // namespace

struct tag *tag_ape_load(const char *path)
{
	const unique_file file(fopen(path, "rb"));
	if (file == nullptr)
		return nullptr;

	return tag_ape_read(file.get());
}

struct tag *tag_ape_read(FILE *file)
{
	std::vector<unsigned char> items;
	uint32_t count;
	if (!read_items(file, items, &count))
		return nullptr;

	struct tag *tag = nullptr;
	const unsigned char *p = items.data();
	size_t remaining = items.size();

	// The count comes from the file, so the bytes left bound the walk too.
	for (; count > 0 && remaining > 10; --count) {
		const uint32_t size = read_le32(p);
		const uint32_t flags = read_le32(p + 4);
		p += 8;
		remaining -= 8;

		// The key never runs into the value behind it.
		const size_t key_max = remaining > size ? remaining - size : 0;
		// With 11 bytes left and a size of 5, only the first 6 are searched. A size that fills or
		// exceeds the rest leaves 0, which ends the walk but keeps the items already added.
		const auto *nul = static_cast<const unsigned char *>(memchr(p, 0, key_max));
		if (nul == nullptr)
			break;

		const std::string_view key(reinterpret_cast<const char *>(p), nul - p);
		remaining -= key.size() + 1;
		p = nul + 1;

		if (remaining < size)
			break;

		if ((flags & APE_ITEM_KIND_MASK) == 0) {
			for (unsigned i = 0; i < G_N_ELEMENTS(ape_keys); ++i) {
				if (ape_keys[i] == nullptr || !key_equals(key, ape_keys[i]))
					continue;
				// Created on the first match, so a file without mapped items yields nullptr.
				if (tag == nullptr)
					tag = tag_new();
				// The table index is the tag type, so its order must follow that enum. The value
				// has no terminator, hence the explicit size.
				tag_add_item_n(tag, static_cast<tag_type>(i),
				               reinterpret_cast<const char *>(p), size);
			}
		}

		// Skipped items must advance too, or the next header would be read from inside a value.
		p += size;
		remaining -= size;
	}

	return tag;
}

} // namespace qlx
