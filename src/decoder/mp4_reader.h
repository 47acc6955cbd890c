// mp4_reader.h — a reader of the MP4 (ISO base media) container for the "mp4" decoder:
// the tracks and their types, the AAC decoder configuration, the sample tables (sizes,
// durations, composition offsets, where each sample lies), the edit offset and the
// iTunes-style metadata items, read through the caller's read and seek functions.
//
// Only the boxes these need are parsed. The movie box is read whole into memory (at most
// MP4_MAX_MOVIE_BOX bytes) and every size, count and offset in it is checked against the
// box that holds it and against the file before use; a table that does not add up makes
// its track unusable. One thread at a time per file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlx {

struct mp4_callbacks {
	// Up to `length` bytes; 0 at the end of the input, on an error or when the caller
	// wants reading to stop.
	size_t (*read)(void *user_data, void *buffer, size_t length) = nullptr;
	// To `position` from the start: 0 on success, -1 on failure. Forward moves that
	// fail are made by reading and discarding.
	int (*seek)(void *user_data, uint64_t position) = nullptr;
	void *user_data = nullptr;
	int64_t size = -1; // of the input in bytes, -1 when unknown
};

inline constexpr size_t MP4_MAX_MOVIE_BOX = 16 * 1024 * 1024;
inline constexpr size_t MP4_MAX_SAMPLE_SIZE = 1024 * 1024;

enum mp4_track_type {
	MP4_TRACK_UNKNOWN = 0,
	MP4_TRACK_AUDIO = 1,
	MP4_TRACK_VIDEO = 2,
	MP4_TRACK_SYSTEM = 3,
};

struct mp4_file;

// Reads the file's structure from the input's current position, which must be its
// start. nullptr when it holds no usable movie box.
mp4_file *mp4_open_read(const mp4_callbacks &callbacks);
void mp4_close(mp4_file *file);

// Tracks count from 0; a track number out of range behaves like an unusable track.
unsigned mp4_total_tracks(const mp4_file &file);
mp4_track_type mp4_get_track_type(const mp4_file &file, unsigned track);

// The decoder-specific information of the track's elementary stream descriptor (for
// AAC the AudioSpecificConfig); false when it has none. The bytes belong to the file.
bool mp4_get_decoder_config(const mp4_file &file, unsigned track, const uint8_t **data_r,
                            size_t *size_r);

// The media duration less the first edit's start, in the track's time scale; -1 when
// unknown.
int64_t mp4_get_track_duration_use_offsets(const mp4_file &file, unsigned track);

// Units per second of the track's times; -1 when unknown.
int32_t mp4_time_scale(const mp4_file &file, unsigned track);

// Samples that have a size, a duration and a place in the file; 0 for an unusable track.
uint32_t mp4_num_samples(const mp4_file &file, unsigned track);

// In the track's time scale; -1 for a sample out of range.
int32_t mp4_get_sample_duration(const mp4_file &file, unsigned track, uint32_t sample);
// The composition offset of the sample (how far its presentation lies behind its
// decoding time), 0 without a table; -1 for a sample out of range.
int32_t mp4_get_sample_offset(const mp4_file &file, unsigned track, uint32_t sample);

// Reads the sample's bytes into `data` (resized to them). False when the sample is out
// of range, lies beyond the file, or cannot be read.
bool mp4_read_sample(mp4_file &file, unsigned track, uint32_t sample, std::vector<uint8_t> &data);

// The metadata items in file order, one per value: a lower-case name ("title",
// "artist", "album", "track", "totaltracks", "disc", "totaldiscs", "genre", "date",
// "writer", "comment", "album_artist", ..., or the name of a free-form item) and a
// UTF-8 text. Pointers belong to the file.
unsigned mp4_meta_get_num_items(const mp4_file &file);
bool mp4_meta_get_by_index(const mp4_file &file, unsigned index, const char **name_r,
                           const char **value_r);

} // namespace qlx
