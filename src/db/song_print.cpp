// song_print.cpp — songs as protocol lines.
#define G_LOG_DOMAIN "song"
#include "db/song_print.h"

#include "core/free_with.h"
#include "core/uri.h"
#include "db/directory.h"
#include "db/song.h"
#include "db/songvec.h"
#include "db/tag_print.h"
#include "protocol/client.h"

#include <ctime>

namespace qlx {

// Writes songs to a client as text lines, song_print_info putting the URI first, then the
// modification time and the tag, while songvec_print repeats this along a vector.
void song_print_url(client *client, const song *song)
{
	if (song->parent != nullptr && !directory_is_root(song->parent)) {
		client_printf(client, "file: %s/%s\n", song->parent->path, song->url);
		return;
	}

	const unique_gchar without_auth(uri_remove_auth(song->url));
	client_printf(client, "file: %s\n",
	              without_auth != nullptr ? without_auth.get() : song->url);
}

void song_print_info(client *client, const song *song)
{
	song_print_url(client, song);

	if (song->mtime > 0) {
		const time_t t = song->mtime;
		struct tm tm;
		char timestamp[32];
		// The line is left out when the year does not fit struct tm or the text does not fit the
		// buffer. An mtime of 86400 prints 1970-01-02T00:00:00Z.
		if (gmtime_r(&t, &tm) != nullptr &&
		    strftime(timestamp, sizeof(timestamp), "%FT%TZ", &tm) > 0)
			client_printf(client, "Last-Modified: %s\n", timestamp);
	}

	if (song->tag != nullptr)
		tag_print(client, song->tag);
}

void songvec_print(client *client, const songvec *sv)
{
	songvec_for_each(
	        sv,
	        [](struct song *song, void *data) {
		        song_print_info(static_cast<struct client *>(data), song);
		        // A negative value would end songvec_for_each early.
		        return 0;
	        },
	        client);
}

} // namespace qlx
