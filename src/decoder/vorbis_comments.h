// vorbis_comments.h — Vorbis comments ("NAME=value", as Ogg Vorbis and FLAC carry them)
// as tag items and replay gain values. Any thread.
#pragma once
#include <cstddef>

namespace qlx {

struct replay_gain_info;
struct tag;

// The value of the comment `text` (`length` bytes, not necessarily NUL-terminated) when
// it names `name`, ASCII case ignored, and its "=" follows; with `tnum` (a track
// number as decimal text) NAME[tnum]=value and NAMEtnum=value name it too. nullptr
// when the comment is about something else.
const char *vorbis_comment_value(const char *text, size_t length, const char *name,
                                 const char *tnum, size_t *length_r);

// Adds at most one item for the comment: "tracknumber", "discnumber" and "album
// artist" first, then the tag type names in table order. `tnum` as above.
void vorbis_comment_to_tag(struct tag *tag, const char *text, size_t length, const char *tnum);

// Sets the gain or peak the comment carries when it is one of "replaygain_track_gain",
// "replaygain_album_gain", "replaygain_track_peak" and "replaygain_album_peak"; false
// for any other comment.
bool vorbis_comment_to_replay_gain(replay_gain_info *info, const char *text, size_t length);

} // namespace qlx
