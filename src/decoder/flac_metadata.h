// flac_metadata.h — FLAC metadata for the "flac" and "oggflac" plug-ins: Vorbis
// comments as tag items and replay gain, embedded cue sheets as virtual tracks, and
// tag reading without a decoder. Any thread.
#pragma once
#include <FLAC/format.h>

#include <cstdint>

namespace qlx {

struct replay_gain_info;
struct tag;

// Adds at most one item per comment: "tracknumber", "discnumber" and "album artist"
// first, then the tag type names in table order, all without regard to ASCII case.
// With `tnum` (a track number as decimal text), NAME[tnum]=value and NAMEtnum=value
// count as NAME=value.
void flac_vorbis_comments_to_tag(struct tag *tag, const char *tnum,
                                 const FLAC__StreamMetadata_VorbisComment &comments);

// The replay gain comments of a VORBIS_COMMENT block as a new record, or nullptr when
// none carries a value.
replay_gain_info *flac_replay_gain_from_comments(const FLAC__StreamMetadata &block);

// The tnum-th (from 1) virtual track of the file's cue sheet, "track_%03u.flac"
// (g_malloc'd), or nullptr. Track 1 reads the file's metadata; the calls after it that
// are about the same file use what it read (see flac_take_scanned_tag).
char *flac_cue_track(const char *path, unsigned tnum);

// Whether this thread's flac_cue_track calls read `path` last; *tag_r is then the tag
// that flac_tag_load would give (possibly nullptr), and the scan is forgotten.
bool flac_take_scanned_tag(const char *path, struct tag **tag_r);

// The track number of a virtual track path: the digits after its last "_".
unsigned flac_vtrack_tnum(const char *path);

// Track tnum of a cue sheet spans the samples [*start_r, *end_r) of the stream: from
// cue track tnum-1's offset to cue track tnum's (the last cue track is the lead-out).
// Both are 0 for a track the cue sheet does not have.
void flac_cue_track_bounds(const FLAC__StreamMetadata_CueSheet &cue_sheet, unsigned tnum,
                           uint64_t *start_r, uint64_t *end_r);

// A native FLAC file's comments (per-track ones for `tnum`, may be nullptr) and
// duration, or nullptr when it has neither or cannot be read. Forgets this thread's
// scan.
struct tag *flac_tag_load(const char *path, const char *tnum);

// A virtual track "CONTAINER/track_NNN.flac": the container's tag read for that track,
// its Track item, and the track's duration from the cue sheet. From this thread's scan
// of the container when it made one last, else read now.
struct tag *flac_vtrack_tag_dup(const char *path);

// An Ogg FLAC file's comments and duration, or nullptr.
struct tag *oggflac_tag_load(const char *path);

} // namespace qlx
