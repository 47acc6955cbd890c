// locate.cpp — parsing and matching search criteria.
#define G_LOG_DOMAIN "locate"
#include "db/locate.h"

#include "core/free_with.h"
#include "db/directory.h"
#include "db/song.h"
#include "db/tag.h"

#include <glib.h>

#include <algorithm>
#include <bitset>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qlx {

namespace {

locate_item_list *locate_item_list_new(uint32_t length)
{
	auto *list = static_cast<locate_item_list *>(
	        g_malloc0(offsetof(locate_item_list, items) + length * sizeof(locate_item)));
	list->length = length;
	return list;
}

// g_utf8_casefold walks past the end of invalid UTF-8 (a truncated sequence before the
// NUL); needles come from clients and URIs from disk or the database file.
char *casefold(const char *text)
{
	if (g_utf8_validate(text, -1, nullptr))
		return g_utf8_casefold(text, -1);

	const unique_gchar valid(g_utf8_make_valid(text, -1));
	return g_utf8_casefold(valid.get(), -1);
}

bool tag_has_item_of(const struct tag *tag, int8_t type)
{
	for (uint32_t i = 0; i < tag->num_items; ++i)
		if (tag->items[i]->type == static_cast<tag_type>(type))
			return true;
	return false;
}

bool item_fits(const tag_item *item, int8_t type)
{
	return type == LOCATE_ANY || item->type == static_cast<tag_type>(type);
}

bool locate_item_match(const song *song, const locate_item &item)
{
	if (item.type == LOCATE_FILE || item.type == LOCATE_ANY) {
		const unique_gchar uri(song_get_uri(song));
		if (strcmp(uri.get(), item.needle) == 0)
			return true;
		if (item.type == LOCATE_FILE)
			return false;

		// There is no single type whose absence an empty needle could test: it
		// matches everything.
		if (*item.needle == '\0')
			return true;
	}

	const struct tag *tag = song->tag;
	if (tag == nullptr)
		return false;

	for (uint32_t i = 0; i < tag->num_items; ++i)
		if (item_fits(tag->items[i], item.type) &&
		    strcmp(tag->items[i]->value, item.needle) == 0)
			return true;

	return *item.needle == '\0' && item.type != LOCATE_ANY && !tag_has_item_of(tag, item.type);
}

// g_utf8_casefold maps every character on its own, so a text folds character by
// character: most characters to their lower case (g_unichar_tolower), a few to a text
// of their own (a sharp s to "ss"). Each fold is learnt from g_utf8_casefold once per
// thread and character and kept: in a table for the two-byte characters, else as two
// bits for each character of the basic plane, with the special folds and the
// characters beyond that plane in a map.
class casefold_chars {
public:
	void append(std::string &out, gunichar c)
	{
		// Latin, Greek, Cyrillic and the like, the most frequent: a table of folds.
		if (c >= TWO_BYTE_FIRST && c < TWO_BYTE_END) {
			two_byte_fold &f = two_byte_[c - TWO_BYTE_FIRST];
			if (f.length == 0)
				learn_two_byte(c, f);
			if (f.length <= sizeof(f.bytes)) {
				out.append(f.bytes, f.length);
				return;
			}
		}

		if (c < BMP_SIZE) {
			if (!checked_[c]) {
				checked_[c] = true;
				special_[c] = learn(c);
			}
			if (!special_[c]) {
				append_unichar(out, g_unichar_tolower(c));
				return;
			}
		}

		auto it = folds_.find(c);
		if (it == folds_.end())
			it = folds_.emplace(c, casefold_of(c)).first;
		out += it->second;
	}

private:
	static constexpr gunichar BMP_SIZE = 0x10000;
	static constexpr gunichar TWO_BYTE_FIRST = 0x80;
	static constexpr gunichar TWO_BYTE_END = 0x800;

	struct two_byte_fold {
		uint8_t length = 0; // 0: not learnt yet; above sizeof(bytes): too long for here
		char bytes[7];
	};

	void learn_two_byte(gunichar c, two_byte_fold &f)
	{
		const std::string fold = casefold_of(c);
		f.length = uint8_t(std::min(fold.size(), sizeof(f.bytes) + 1));
		if (f.length <= sizeof(f.bytes))
			memcpy(f.bytes, fold.data(), f.length);
	}

	static void append_unichar(std::string &out, gunichar c)
	{
		char utf8[6];
		out.append(utf8, size_t(g_unichar_to_utf8(c, utf8)));
	}

	static std::string casefold_of(gunichar c)
	{
		char utf8[6];
		const unique_gchar folded(g_utf8_casefold(utf8, g_unichar_to_utf8(c, utf8)));
		return folded.get();
	}

	// Whether c folds otherwise than to its lower case; if so, its fold is kept.
	bool learn(gunichar c)
	{
		std::string fold = casefold_of(c);
		std::string lower;
		append_unichar(lower, g_unichar_tolower(c));
		if (fold == lower)
			return false;
		folds_.emplace(c, std::move(fold));
		return true;
	}

	two_byte_fold two_byte_[TWO_BYTE_END - TWO_BYTE_FIRST];
	std::bitset<BMP_SIZE> checked_;
	std::bitset<BMP_SIZE> special_;
	std::unordered_map<gunichar, std::string> folds_;
};

constexpr char ascii_lower(char c)
{
	return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool is_ascii(char c)
{
	return static_cast<unsigned char>(c) < 0x80;
}

// The length of the ASCII prefix of text[0, length), eight bytes at a time.
size_t ascii_prefix(const char *text, size_t length)
{
	constexpr uint64_t HIGH_BITS = 0x8080808080808080u;
	size_t i = 0;
	for (uint64_t word; i + sizeof(word) <= length; i += sizeof(word)) {
		memcpy(&word, text + i, sizeof(word));
		if ((word & HIGH_BITS) != 0)
			break;
	}
	while (i < length && is_ascii(text[i]))
		++i;
	return i;
}

// Appends the fold of text[0, length); false when it is not valid UTF-8.
bool append_casefold(casefold_chars &chars, std::string &out, const char *text, size_t length)
{
	const char *const end = text + length;
	for (const char *p = text; p < end;) {
		const size_t ascii = ascii_prefix(p, size_t(end - p));
		const size_t old_size = out.size();
		out.append(p, ascii);
		for (size_t i = old_size; i < out.size(); ++i)
			out[i] = ascii_lower(out[i]);
		p += ascii;
		if (p == end)
			break;

		// Two-byte sequences decoded here: they are most of what is not ASCII.
		const auto lead = static_cast<unsigned char>(p[0]);
		if (lead >= 0xC2 && lead <= 0xDF && end - p >= 2 &&
		    (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
			chars.append(out, gunichar(lead & 0x1F) << 6 |
			                          gunichar(static_cast<unsigned char>(p[1]) & 0x3F));
			p += 2;
			continue;
		}

		const gunichar c = g_utf8_get_char_validated(p, end - p);
		if (c == gunichar(-1) || c == gunichar(-2))
			return false;
		chars.append(out, c);
		p = g_utf8_next_char(p);
	}
	return true;
}

// The folded needle (not empty) in ASCII text, compared in lower case.
bool contains_ascii(const char *text, size_t length, std::string_view needle)
{
	if (needle.size() > length)
		return false;

	// A letter matches itself and its upper case, which differ in bit 0x20 only.
	const char first = needle[0];
	const char case_bit = first >= 'a' && first <= 'z' ? 0x20 : 0;
	const char *const last = text + length - needle.size();
	for (const char *p = text; p <= last; ++p) {
		if ((*p | case_bit) != first)
			continue;
		size_t i = 1;
		while (i < needle.size() && ascii_lower(p[i]) == needle[i])
			++i;
		if (i == needle.size())
			return true;
	}
	return false;
}

// Whether the fold of a song's URI or of a tag value contains a folded needle. The
// buffers are reused from one text to the next, so that matching allocates nothing once
// they have grown to the longest text.
class casefold_matcher {
public:
	bool uri_contains(const song *song, std::string_view needle)
	{
		uri_.clear();
		if (song->parent != nullptr && !directory_is_root(song->parent)) {
			uri_ += song->parent->path;
			uri_ += '/';
		}
		uri_ += song->url;
		return contains(uri_.c_str(), uri_.size(), needle);
	}

	bool contains(const char *text, std::string_view needle)
	{
		return contains(text, strlen(text), needle);
	}

private:
	bool contains(const char *text, size_t length, std::string_view needle)
	{
		if (needle.empty())
			return true;

		// The fold of an ASCII prefix is that prefix in lower case, so a match inside
		// it is a match of the whole fold; beyond it, the text is folded from where
		// a match could begin that the prefix does not hold entirely.
		const size_t ascii = ascii_prefix(text, length);
		if (contains_ascii(text, ascii, needle))
			return true;
		if (ascii == length)
			return false;

		const size_t start = ascii >= needle.size() ? ascii - needle.size() + 1 : 0;
		folded_.clear();
		if (!append_casefold(chars_, folded_, text + start, length - start)) {
			// Folded after its bad bytes were replaced.
			const unique_gchar folded(casefold(text));
			folded_ = folded.get();
		}
		return folded_.find(needle) != std::string::npos;
	}

	casefold_chars chars_;
	std::string uri_;
	std::string folded_;
};

casefold_matcher &search_matcher()
{
	thread_local casefold_matcher matcher;
	return matcher;
}

bool locate_item_search(const song *song, const locate_item &item)
{
	casefold_matcher &matcher = search_matcher();
	const std::string_view needle = item.needle;

	if (item.type == LOCATE_FILE || item.type == LOCATE_ANY) {
		if (matcher.uri_contains(song, needle))
			return true;
		if (item.type == LOCATE_FILE)
			return false;
	}

	const struct tag *tag = song->tag;
	if (tag == nullptr)
		return false;

	if (needle.empty())
		return item.type != LOCATE_ANY && !tag_has_item_of(tag, item.type);

	for (uint32_t i = 0; i < tag->num_items; ++i)
		if (item_fits(tag->items[i], item.type) &&
		    matcher.contains(tag->items[i]->value, needle))
			return true;
	return false;
}

} // namespace

int locate_parse_type(const char *name)
{
	if (g_ascii_strcasecmp(name, "file") == 0 || g_ascii_strcasecmp(name, "filename") == 0)
		return LOCATE_FILE;
	if (g_ascii_strcasecmp(name, "any") == 0)
		return LOCATE_ANY;

	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		if (g_ascii_strcasecmp(name, tag_item_names[i]) == 0)
			return static_cast<int>(i);

	return -1;
}

locate_item_list *locate_item_list_parse(char *argv[], unsigned argc)
{
	if (argc % 2 != 0)
		return nullptr;

	locate_item_list *list = locate_item_list_new(argc / 2);
	for (uint32_t i = 0; i < list->length; ++i) {
		const int type = locate_parse_type(argv[2 * i]);
		if (type < 0) {
			locate_item_list_free(list);
			return nullptr;
		}
		list->items[i].type = static_cast<int8_t>(type);
		list->items[i].needle = g_strdup(argv[2 * i + 1]);
	}
	return list;
}

locate_item_list *locate_item_list_casefold(const locate_item_list *list)
{
	locate_item_list *folded = locate_item_list_new(list->length);
	for (uint32_t i = 0; i < list->length; ++i) {
		folded->items[i].type = list->items[i].type;
		folded->items[i].needle = casefold(list->items[i].needle);
	}
	return folded;
}

void locate_item_list_free(locate_item_list *list)
{
	for (uint32_t i = 0; i < list->length; ++i)
		g_free(list->items[i].needle);
	g_free(list);
}

bool locate_song_match(const song *song, const locate_item_list *list)
{
	for (uint32_t i = 0; i < list->length; ++i)
		if (!locate_item_match(song, list->items[i]))
			return false;
	return true;
}

bool locate_song_search(const song *song, const locate_item_list *list)
{
	for (uint32_t i = 0; i < list->length; ++i)
		if (!locate_item_search(song, list->items[i]))
			return false;
	return true;
}

} // namespace qlx
