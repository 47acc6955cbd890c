// flac_metadata.cpp — Vorbis comments, replay gain, cue sheets and tags of FLAC files.
#define G_LOG_DOMAIN "flac"
#include "decoder/flac_metadata.h"

#include "core/free_with.h"
#include "db/tag.h"
#include "decoder/vorbis_comments.h"
#include "input/file_input_plugin.h"
#include "input/input_stream.h"
#include "pcm/replay_gain.h"

#include <FLAC/metadata.h>
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qlx {

namespace {

using unique_chain = std::unique_ptr<FLAC__Metadata_Chain, free_with<FLAC__metadata_chain_delete>>;
using unique_iterator =
        std::unique_ptr<FLAC__Metadata_Iterator, free_with<FLAC__metadata_iterator_delete>>;
using unique_tag = std::unique_ptr<tag, free_with<tag_free>>;

// A replay gain comment's value; false when it is missing or empty.
bool replay_gain_value(const FLAC__StreamMetadata &block, const char *name, float *value_r)
{
	const int i = FLAC__metadata_object_vorbiscomment_find_entry_from(&block, 0, name);
	if (i < 0)
		return false;

	const FLAC__StreamMetadata_VorbisComment_Entry &entry =
	        block.data.vorbis_comment.comments[i];
	const auto *text = reinterpret_cast<const char *>(entry.entry);
	const auto *eq = static_cast<const char *>(memchr(text, '=', entry.length));
	if (eq == nullptr)
		return false;

	// The entry need not be NUL-terminated where the value ends.
	const std::string value(eq + 1, text + entry.length);
	if (value.empty())
		return false;

	*value_r = float(g_ascii_strtod(value.c_str(), nullptr));
	return true;
}

// Durations that do not fit a tag's seconds come only from broken headers.
int32_t clamp_seconds(double seconds)
{
	return seconds < double(INT32_MAX) ? int32_t(seconds) : INT32_MAX;
}

void streaminfo_to_duration(struct tag *tag, const FLAC__StreamMetadata_StreamInfo &si)
{
	// A sample rate of 0 is not a FLAC stream, and gives no duration.
	if (si.sample_rate == 0)
		return;

	tag->time = clamp_seconds(double(si.total_samples) / si.sample_rate + 0.5);
}

void block_to_tag(struct tag *tag, const char *tnum, const FLAC__StreamMetadata &block)
{
	switch (block.type) {
	case FLAC__METADATA_TYPE_STREAMINFO:
		streaminfo_to_duration(tag, block.data.stream_info);
		break;

	case FLAC__METADATA_TYPE_VORBIS_COMMENT:
		flac_vorbis_comments_to_tag(tag, tnum, block.data.vorbis_comment);
		break;

	default:
		break;
	}
}

struct tag *keep_if_useful(unique_tag tag)
{
	if (tag_is_empty(tag.get()) && tag->time < 0)
		return nullptr;
	return tag.release();
}

// The texts of the failures the file's metadata can give, as libFLAC's simple
// iterator names them.
const char *metadata_error(FLAC__Metadata_SimpleIteratorStatus status)
{
	switch (status) {
	case FLAC__METADATA_SIMPLE_ITERATOR_STATUS_ERROR_OPENING_FILE:
		return "error opening file";
	case FLAC__METADATA_SIMPLE_ITERATOR_STATUS_NOT_A_FLAC_FILE:
		return "not a FLAC file";
	case FLAC__METADATA_SIMPLE_ITERATOR_STATUS_ILLEGAL_INPUT:
		return "illegal input";
	default:
		return FLAC__Metadata_SimpleIteratorStatusString[status];
	}
}

// A block of the file's metadata, parsed by libFLAC from a copy of its bytes.
struct owned_block {
	unique_chain chain; // holds the block
	const FLAC__StreamMetadata *block = nullptr;

	explicit operator bool() const { return block != nullptr; }
	const FLAC__StreamMetadata *operator->() const { return block; }
	const FLAC__StreamMetadata &operator*() const { return *block; }
};

// The blocks of a FLAC file that its tags are made of; any of them may be missing.
struct file_metadata {
	owned_block stream_info, comments, cue_sheet;
};

struct memory_source {
	const unsigned char *data;
	size_t length;
	size_t position = 0;
};

size_t memory_read(void *ptr, size_t size, size_t nmemb, FLAC__IOHandle handle)
{
	auto *m = static_cast<memory_source *>(handle);
	const size_t n = size == 0 ? 0 : std::min(nmemb, (m->length - m->position) / size);
	memcpy(ptr, m->data + m->position, n * size);
	m->position += n * size;
	return n;
}

int memory_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence)
{
	auto *m = static_cast<memory_source *>(handle);
	const int64_t target =
	        input_seek_target(int64_t(m->position), int64_t(m->length), offset, whence);
	if (target < 0 || target > int64_t(m->length))
		return -1;
	m->position = size_t(target);
	return 0;
}

FLAC__int64 memory_tell(FLAC__IOHandle handle)
{
	return FLAC__int64(static_cast<memory_source *>(handle)->position);
}

// libFLAC's parse of one block, given as a stream of that block alone: the same parse
// that its simple iterator makes of the block in the file. `stream` holds the block's
// data from its 8th byte on; the stream's mark and the header go before it.
owned_block parse_block(const unsigned char *header, std::vector<unsigned char> &stream)
{
	memcpy(stream.data(), "fLaC", 4);
	stream[4] = header[0] | 0x80; // the only block
	memcpy(stream.data() + 5, header + 1, 3);

	owned_block b;
	b.chain.reset(FLAC__metadata_chain_new());
	const unique_iterator it(FLAC__metadata_iterator_new());
	if (b.chain == nullptr || it == nullptr)
		return {};

	memory_source source{stream.data(), stream.size()};
	FLAC__IOCallbacks callbacks{};
	callbacks.read = memory_read;
	callbacks.seek = memory_seek;
	callbacks.tell = memory_tell;
	if (!FLAC__metadata_chain_read_with_callbacks(b.chain.get(), &source, callbacks))
		return {};

	FLAC__metadata_iterator_init(it.get(), b.chain.get());
	b.block = FLAC__metadata_iterator_get_block(it.get());
	return b;
}

bool read_fully(input_stream *is, void *buffer, size_t size)
{
	size_t done = 0;
	while (done < size) {
		const size_t n =
		        input_stream_read(is, static_cast<char *>(buffer) + done, size - done);
		if (n == 0)
			return false;
		done += n;
	}
	return true;
}

// Four bytes that should be a mark: READ_ERROR when the stream failed, NOT_A_FLAC_FILE
// when it ended, else OK.
FLAC__Metadata_SimpleIteratorStatus read_mark(input_stream *is, unsigned char *mark)
{
	if (read_fully(is, mark, 4))
		return FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK;
	return is->error != 0 ? FLAC__METADATA_SIMPLE_ITERATOR_STATUS_READ_ERROR
	                      : FLAC__METADATA_SIMPLE_ITERATOR_STATUS_NOT_A_FLAC_FILE;
}

// Past an ID3v2 tag and the "fLaC" mark, as libFLAC goes: the failure, or OK.
FLAC__Metadata_SimpleIteratorStatus seek_to_first_block(input_stream *is)
{
	unsigned char mark[4];
	FLAC__Metadata_SimpleIteratorStatus status = read_mark(is, mark);
	if (status == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK && memcmp(mark, "ID3", 3) == 0) {
		unsigned char size[6]; // the revision and flags, then 4 bytes of 7 bits each
		if (!read_fully(is, size, sizeof(size)))
			return FLAC__METADATA_SIMPLE_ITERATOR_STATUS_READ_ERROR;
		input_offset length = 0;
		for (unsigned i = 2; i < 6; ++i) {
			if ((size[i] & 0x80) != 0)
				return FLAC__METADATA_SIMPLE_ITERATOR_STATUS_READ_ERROR;
			length = (length << 7) | size[i];
		}
		if (!input_stream_seek(is, length, SEEK_CUR))
			return FLAC__METADATA_SIMPLE_ITERATOR_STATUS_SEEK_ERROR;
		status = read_mark(is, mark);
	}

	if (status == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK && memcmp(mark, "fLaC", 4) != 0)
		status = FLAC__METADATA_SIMPLE_ITERATOR_STATUS_NOT_A_FLAC_FILE;
	return status;
}

// One pass over the file's metadata blocks: false when it cannot be read (logged). The
// blocks are walked here, from one read of a small file, and libFLAC parses the three
// that tags are made of; the others (pictures above all) are not read.
bool read_metadata(const char *path, file_metadata &m)
{
	m = {};
	input_stream is;
	const bool opened = file_input_open_scan(&is, path);
	FLAC__Metadata_SimpleIteratorStatus status =
	        opened ? seek_to_first_block(&is)
	               : FLAC__METADATA_SIMPLE_ITERATOR_STATUS_ERROR_OPENING_FILE;

	unsigned char header[4];
	if (status == FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK) {
		if (!read_fully(&is, header, sizeof(header)))
			status = FLAC__METADATA_SIMPLE_ITERATOR_STATUS_READ_ERROR;
		else if ((header[0] & 0x7f) != FLAC__METADATA_TYPE_STREAMINFO)
			// What follows is read on the assumption that it is there.
			status = FLAC__METADATA_SIMPLE_ITERATOR_STATUS_BAD_METADATA;
	}
	if (status != FLAC__METADATA_SIMPLE_ITERATOR_STATUS_OK) {
		g_debug("Reading '%s' metadata gave the following error: %s\n", path,
		        metadata_error(status));
		if (opened)
			input_stream_close(&is);
		return false;
	}

	std::vector<unsigned char> block;
	while (true) {
		const input_offset length = (header[1] << 16) | (header[2] << 8) | header[3];
		owned_block *slot = nullptr;
		switch (header[0] & 0x7f) {
		case FLAC__METADATA_TYPE_STREAMINFO:
			slot = &m.stream_info;
			break;
		case FLAC__METADATA_TYPE_VORBIS_COMMENT:
			slot = &m.comments;
			break;
		case FLAC__METADATA_TYPE_CUESHEET:
			slot = &m.cue_sheet;
			break;
		default:
			break;
		}

		// The first block of each type counts. A block that the file does not hold
		// whole ends the walk, as its end is where the next header would be.
		if (slot != nullptr && !*slot) {
			if (length > is.size - is.offset)
				break;
			block.resize(8 + size_t(length));
			if (!read_fully(&is, block.data() + 8, size_t(length)))
				break;
			*slot = parse_block(header, block);
		} else if (!input_stream_seek(&is, length, SEEK_CUR)) {
			break;
		}

		if ((header[0] & 0x80) != 0 || !read_fully(&is, header, sizeof(header)))
			break;
	}

	input_stream_close(&is);
	return true;
}

// The file's comments (per-track ones for `tnum`, may be nullptr) and duration, or
// nullptr when it has neither.
struct tag *tag_of(const file_metadata &m, const char *tnum)
{
	unique_tag tag(tag_new());
	if (m.stream_info)
		block_to_tag(tag.get(), tnum, *m.stream_info);
	if (m.comments)
		block_to_tag(tag.get(), tnum, *m.comments);
	return keep_if_useful(std::move(tag));
}

// The update asks a FLAC file for its tracks, from 1 on, and for the tag of each (or
// of the file, when it has none): one pass over the metadata answers all of them. What
// it read waits here, on the thread that scanned and for that path only, until the
// thread asks about another file.
struct scanned_file {
	std::string path;
	bool readable = false;
	file_metadata m;
};
thread_local scanned_file last_scan;

// The scan of `path` that this thread made last, or nullptr.
const scanned_file *scanned(const char *path)
{
	return !last_scan.path.empty() && last_scan.path == path ? &last_scan : nullptr;
}

std::string container_of(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? std::string(path, slash) : std::string();
}

} // namespace

void flac_vorbis_comments_to_tag(struct tag *tag, const char *tnum,
                                 const FLAC__StreamMetadata_VorbisComment &comments)
{
	for (FLAC__uint32 i = 0; i < comments.num_comments; ++i)
		vorbis_comment_to_tag(tag, reinterpret_cast<const char *>(comments.comments[i].entry),
		                      comments.comments[i].length, tnum);
}

replay_gain_info *flac_replay_gain_from_comments(const FLAC__StreamMetadata &block)
{
	std::unique_ptr<replay_gain_info, free_with<replay_gain_info_free>> info(
	        replay_gain_info_new());

	bool found = false;
	found |= replay_gain_value(block, "replaygain_album_gain",
	                           &info->tuples[REPLAY_GAIN_ALBUM].gain);
	found |= replay_gain_value(block, "replaygain_album_peak",
	                           &info->tuples[REPLAY_GAIN_ALBUM].peak);
	found |= replay_gain_value(block, "replaygain_track_gain",
	                           &info->tuples[REPLAY_GAIN_TRACK].gain);
	found |= replay_gain_value(block, "replaygain_track_peak",
	                           &info->tuples[REPLAY_GAIN_TRACK].peak);

	return found ? info.release() : nullptr;
}

unsigned flac_vtrack_tnum(const char *path)
{
	const char *underscore = strrchr(path, '_');
	if (underscore == nullptr)
		return 0;

	char digits[4] = {};
	strncpy(digits, underscore + 1, 3);
	return unsigned(strtoul(digits, nullptr, 10));
}

void flac_cue_track_bounds(const FLAC__StreamMetadata_CueSheet &cue_sheet, unsigned tnum,
                           uint64_t *start_r, uint64_t *end_r)
{
	*start_r = *end_r = 0;

	// Track 0 does not exist: there is no cue track before the first.
	if (tnum < 1 || tnum >= cue_sheet.num_tracks)
		return;

	*start_r = cue_sheet.tracks[tnum - 1].offset;
	*end_r = cue_sheet.tracks[tnum].offset;

	// Offsets out of order would make a track of negative length.
	if (*end_r < *start_r)
		*end_r = *start_r;
}

char *flac_cue_track(const char *path, unsigned tnum)
{
	// Track 1 starts a scan of the file; the tracks after it come from that scan.
	if (tnum == 1 || scanned(path) == nullptr) {
		last_scan = {};
		last_scan.readable = read_metadata(path, last_scan.m);
		last_scan.path = path;
	}

	const owned_block &cue_sheet = last_scan.m.cue_sheet;
	if (!cue_sheet)
		return nullptr;

	const unsigned num_tracks = cue_sheet->data.cue_sheet.num_tracks;
	if (num_tracks <= 1 || tnum == 0 || tnum >= num_tracks)
		return nullptr;

	return g_strdup_printf("track_%03u.flac", tnum);
}

bool flac_take_scanned_tag(const char *path, struct tag **tag_r)
{
	const scanned_file *scan = scanned(path);
	if (scan == nullptr)
		return false;

	// Asked for the file's own tag, the scan is done with.
	*tag_r = scan->readable ? tag_of(scan->m, nullptr) : nullptr;
	last_scan = {};
	return true;
}

struct tag *flac_tag_load(const char *path, const char *tnum)
{
	last_scan = {};
	file_metadata m;
	if (!read_metadata(path, m))
		return nullptr;
	return tag_of(m, tnum);
}

struct tag *flac_vtrack_tag_dup(const char *path)
{
	const std::string container = container_of(path);
	const unsigned tnum = flac_vtrack_tnum(path);
	char tnum_text[16];
	snprintf(tnum_text, sizeof(tnum_text), "%u", tnum);

	// The update scanned the container for this track just before; any other caller
	// reads it now.
	file_metadata read;
	const file_metadata *m = &read;
	if (const scanned_file *scan = scanned(container.c_str()); scan != nullptr) {
		if (!scan->readable)
			return nullptr;
		m = &scan->m;
	} else {
		last_scan = {};
		if (!read_metadata(container.c_str(), read))
			return nullptr;
	}

	unique_tag tag(tag_of(*m, tnum_text));
	if (tag == nullptr)
		return nullptr;

	tag_add_item(tag.get(), TAG_ITEM_TRACK, tnum_text);

	if (m->stream_info && m->stream_info->data.stream_info.sample_rate != 0) {
		uint64_t start = 0, end = 0;
		if (m->cue_sheet)
			flac_cue_track_bounds(m->cue_sheet->data.cue_sheet, tnum, &start, &end);

		tag->time = clamp_seconds(
		        double((end - start) / m->stream_info->data.stream_info.sample_rate));
	}

	return tag.release();
}

struct tag *oggflac_tag_load(const char *path)
{
	const unique_chain chain(FLAC__metadata_chain_new());
	if (chain == nullptr || !FLAC__metadata_chain_read_ogg(chain.get(), path))
		return nullptr;

	const unique_iterator it(FLAC__metadata_iterator_new());
	if (it == nullptr)
		return nullptr;
	FLAC__metadata_iterator_init(it.get(), chain.get());

	unique_tag tag(tag_new());
	do {
		const FLAC__StreamMetadata *block = FLAC__metadata_iterator_get_block(it.get());
		if (block != nullptr)
			block_to_tag(tag.get(), nullptr, *block);
	} while (FLAC__metadata_iterator_next(it.get()));

	return keep_if_useful(std::move(tag));
}

} // namespace qlx
