// song_print.h — songs as protocol lines. Main thread.
#pragma once

namespace qlx {

struct client;
struct song;
struct songvec;

// "file: " and the song's URI; user and password of an HTTP URI are left out.
void song_print_url(client *client, const song *song);

// song_print_url, "Last-Modified: " (UTC) when mtime is known, then the tag's lines.
void song_print_info(client *client, const song *song);

// song_print_info for every song in order.
void songvec_print(client *client, const songvec *sv);

} // namespace qlx
