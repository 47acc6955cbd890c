// tag_print.cpp — tags as "Name: value" lines, to clients and to the database file.
#define G_LOG_DOMAIN "tag"
#include "db/tag_print.h"

#include "db/tag.h"
#include "protocol/client.h"

namespace qlx {

// Turns tags into text lines, taking each label from tag_item_names by item type, so clients and
// the database file see the same names.
void tag_print_types(client *client)
{
	for (unsigned i = 0; i < TAG_NUM_OF_ITEM_TYPES; ++i)
		if (!ignore_tag_items[i])
			client_printf(client, "tagtype: %s\n", tag_item_names[i]);
}

void tag_print(client *client, const struct tag *tag)
{
	// Zero is a known duration and prints "Time: 0"; a negative one prints no line.
	if (tag->time >= 0)
		client_printf(client, "Time: %i\n", tag->time);

	for (uint32_t i = 0; i < tag->num_items; ++i)
		client_printf(client, "%s: %s\n", tag_item_names[tag->items[i]->type],
		              tag->items[i]->value);
}

void tag_save(FILE *file, const struct tag *tag)
{
	if (tag->time >= 0)
		fprintf(file, "Time: %i\n", tag->time);

	// Items keep their array order, repeated types included; a failed write shows only in the
	// stream's error flag.
	for (uint32_t i = 0; i < tag->num_items; ++i) {
		fputs(tag_item_names[tag->items[i]->type], file);
		fputs(": ", file);
		fputs(tag->items[i]->value, file);
		putc('\n', file);
	}
}

} // namespace qlx
