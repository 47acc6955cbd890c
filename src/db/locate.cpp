// locate.cpp — parsing and matching search criteria.
#define G_LOG_DOMAIN "locate"
#include "db/locate.h"

#include "core/free_with.h"
#include "db/song.h"
#include "db/tag.h"

#include <glib.h>

#include <cassert>
#include <cstddef>
#include <cstring>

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

bool locate_item_search(const song *song, const locate_item &item)
{
	if (item.type == LOCATE_FILE || item.type == LOCATE_ANY) {
		const unique_gchar uri(song_get_uri(song));
		const unique_gchar folded(casefold(uri.get()));
		if (strstr(folded.get(), item.needle) != nullptr)
			return true;
		if (item.type == LOCATE_FILE)
			return false;
	}

	const struct tag *tag = song->tag;
	if (tag == nullptr)
		return false;

	if (*item.needle == '\0')
		return item.type != LOCATE_ANY && !tag_has_item_of(tag, item.type);

	for (uint32_t i = 0; i < tag->num_items; ++i) {
		if (!item_fits(tag->items[i], item.type))
			continue;

		const unique_gchar folded(g_utf8_casefold(tag->items[i]->value, -1));
		if (strstr(folded.get(), item.needle) != nullptr)
			return true;
	}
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
