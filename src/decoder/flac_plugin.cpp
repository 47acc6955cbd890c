// flac_plugin.cpp — decoder plug-ins "flac" and "oggflac": native streams, local files,
// the virtual tracks of an embedded cue sheet ("FILE.flac/track_NNN.flac"), and FLAC
// in Ogg.
#define G_LOG_DOMAIN "flac"
#include "decoder/flac_plugin.h"

#include "decoder/decoder_api.h"
#include "decoder/flac_common.h"
#include "decoder/flac_metadata.h"
#include "decoder/ogg_detect.h"
#include "input/input_stream.h"

#include <FLAC/metadata.h>
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace qlx {

namespace {

using unique_metadata =
        std::unique_ptr<FLAC__StreamMetadata, free_with<FLAC__metadata_object_delete>>;

// Any stat() failure counts as missing, not just an absent file: a dangling symlink, an
// unsearchable directory, or a path that goes on below a regular file, which is how virtual track
// paths look.
bool path_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

// The callbacks over data.file do what libFLAC's own file decoder does with its FILE,
// keeping count of the offset.
FLAC__StreamDecoderReadStatus file_read_cb(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                           size_t *bytes, void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);
	if (*bytes == 0)
		return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

	*bytes = fread(buffer, 1, *bytes, data->file.get());
	// Counted before the error check, so a short read still moves the offset by the bytes that did
	// arrive; file_tell_cb depends on this.
	data->file_offset += *bytes;
	if (ferror(data->file.get()))
		return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
	// A short read at the end of the file still returns CONTINUE with its bytes. Only the next
	// call, which gets 0 bytes, reports the end, so the tail of the file is not lost.
	if (*bytes == 0)
		return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
	return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus file_seek_cb(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                           void *fdata)
{
	auto *data = static_cast<flac_data *>(fdata);
	// off_t is signed, so an offset above INT64_MAX would turn negative in the cast. On failure
	// file_offset keeps its old value.
	if (offset > FLAC__uint64(INT64_MAX) ||
	    fseeko(data->file.get(), off_t(offset), SEEK_SET) != 0)
		return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;

	data->file_offset = offset;
	return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

// Answers from the counter without asking the FILE, so whatever moves data.file must update
// file_offset as well, as file_read_cb and file_seek_cb do.
FLAC__StreamDecoderTellStatus file_tell_cb(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                           void *fdata)
{
	*offset = static_cast<flac_data *>(fdata)->file_offset;
	return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus file_length_cb(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                               void *fdata)
{
	// fstat() on the descriptor leaves the read position alone, which seeking to the end to
	// measure the file would not.
	struct stat st;
	if (fstat(fileno(static_cast<flac_data *>(fdata)->file.get()), &st) != 0)
		return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;

	*length = FLAC__uint64(st.st_size);
	return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool file_eof_cb(const FLAC__StreamDecoder *, void *fdata)
{
	// feof() turns true only once a read has hit the end, not when the position merely equals the
	// length, and a successful fseeko() clears it again.
	return feof(static_cast<flac_data *>(fdata)->file.get()) != 0;
}

// A libFLAC decoder reading `path` through data.file, past its metadata, with a format
// the decoder API accepts; nullptr (logged) otherwise.
unique_flac_decoder open_file(const char *path, flac_data &data, bool *cannot_open_r)
{
	*cannot_open_r = false;

	unique_flac_decoder fd(FLAC__stream_decoder_new());
	if (fd == nullptr)
		return nullptr;

	// libFLAC passes on only STREAMINFO by default, and the choice must be made before init.
	// Failure is tolerated: the stream still decodes without its comments.
	if (!FLAC__stream_decoder_set_metadata_respond(fd.get(),
	                                               FLAC__METADATA_TYPE_VORBIS_COMMENT))
		g_debug("Failed to set metadata respond\n");

	data.file.reset(fopen(path, "rb"));
	data.file_offset = 0;
	// The one failure reported through cannot_open_r; the callers use it to tell an unopenable
	// file from one that libFLAC or the format check refused.
	if (data.file == nullptr) {
		*cannot_open_r = true;
		return nullptr;
	}

	const FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_stream(
	        fd.get(), file_read_cb, file_seek_cb, file_tell_cb, file_length_cb, file_eof_cb,
	        flac_write_cb, flac_metadata_cb, flac_error_cb, &data);
	if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
		g_warning("doing init()");
		return nullptr;
	}

	// flac_metadata_cb runs inside this call, so flac_check_format has to come after it.
	if (!FLAC__stream_decoder_process_until_end_of_metadata(fd.get())) {
		g_warning("problem reading metadata");
		return nullptr;
	}

	if (!flac_check_format(data))
		return nullptr;

	return fd;
}

// The container of a virtual track: the path without its last component.
std::string vtrack_container(const char *path)
{
	// "/music/a.flac/track_003.flac" gives "/music/a.flac"; a path without a slash gives an empty
	// string.
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? std::string(path, slash) : std::string();
}

// Plays exactly the samples [start, end) of the container's stream, also after a seek,
// so that the tracks played in a row are the whole recording. Time 0 is the track's
// start.
void flac_vtrack_decode(decoder *dec, const char *path)
{
	const std::string container = vtrack_container(path);
	const unsigned tnum = flac_vtrack_tnum(path);

	FLAC__uint64 start, end;
	{
		FLAC__StreamMetadata *cue_sheet = nullptr;
		if (!FLAC__metadata_get_cuesheet(container.c_str(), &cue_sheet))
			return;
		// libFLAC allocates the cue sheet and leaves it to the caller to free. The bounds are
		// copied out as plain numbers, so it can go at the end of this block.
		const unique_metadata owned(cue_sheet);
		flac_cue_track_bounds(cue_sheet->data.cue_sheet, tnum, &start, &end);
	}

	// Declared before fd and so destroyed after it: the decoder's callbacks hold a pointer to
	// data.
	flac_data data;
	flac_data_init(data, dec, nullptr);

	bool cannot_open;
	const unique_flac_decoder fd = open_file(container.c_str(), data, &cannot_open);
	if (fd == nullptr) {
		if (cannot_open)
			g_warning("doing init()");
		return;
	}

	// Set ahead of flac_seek, because libFLAC can already deliver a frame to flac_write_cb during
	// a seek.
	data.first_sample = start;
	data.next_sample = start;
	data.end_sample = end;
	// The length is the track's, not the container's: samples 441000 to 1323000 at 44100 Hz give
	// 20 seconds.
	decoder_initialized(dec, data.format, true,
	                    float(double(end - start) / data.format.sample_rate));

	// An empty track skips the seek, the loop and the state log, but has still been announced to
	// the player.
	bool reached_end = start >= end;
	if (!reached_end && flac_seek(fd.get(), data, start))
		flac_send_seek_frame(data);

	while (!reached_end) {
		// A track usually ends in the middle of the stream, so the sample position ends the loop
		// here; END_OF_STREAM below covers a stream that stops before the track's end.
		if (data.next_sample >= end) {
			reached_end = true;
			break;
		}

		if (!FLAC__stream_decoder_process_single(fd.get()))
			break;

		// Looked at before the end-of-stream state, so a seek that arrives during the last frame
		// is still carried out.
		if (decoder_get_command(dec) == DECODE_COMMAND_SEEK) {
			// Beyond the track is another song.
			flac_seek_command(dec, fd.get(), data, start, end - start);
			continue;
		}

		if (FLAC__stream_decoder_get_state(fd.get()) == FLAC__STREAM_DECODER_END_OF_STREAM)
			break;
	}

	// A stream that runs out before the track's end is logged too, as reached_end is still false
	// then.
	if (!reached_end && decoder_get_command(dec) != DECODE_COMMAND_STOP)
		flac_log_state(fd.get());
	FLAC__stream_decoder_finish(fd.get());
}

void flac_file_decode(decoder *dec, const char *path)
{
	// "a.flac/track_003.flac" does not exist on disk when a.flac is a regular file, so a failed
	// lookup is what marks a virtual track.
	if (!path_exists(path)) {
		flac_vtrack_decode(dec, path);
		return;
	}

	flac_data data;
	flac_data_init(data, dec, nullptr);

	bool cannot_open;
	const unique_flac_decoder fd = open_file(path, data, &cannot_open);
	if (fd == nullptr) {
		if (cannot_open) {
			// An existing path below no container: the virtual track decoder
			// finds no cue sheet and gives up.
			flac_vtrack_decode(dec, path);
			g_warning("problem reading metadata");
		}
		return;
	}

	decoder_initialized(dec, data.format, true, data.total_time);

	for (;;) {
		if (!FLAC__stream_decoder_process_single(fd.get()))
			break;

		// As in the virtual track loop, a pending seek takes precedence over the end of the
		// stream; here it ranges over the whole file.
		if (decoder_get_command(dec) == DECODE_COMMAND_SEEK) {
			flac_seek_command(dec, fd.get(), data);
			continue;
		}

		if (FLAC__stream_decoder_get_state(fd.get()) == FLAC__STREAM_DECODER_END_OF_STREAM)
			break;
	}

	if (decoder_get_command(dec) != DECODE_COMMAND_STOP) {
		flac_log_state(fd.get());
		FLAC__stream_decoder_finish(fd.get());
	}
}

void flac_decode(decoder *dec, input_stream *is)
{
	flac_stream_decode(dec, is, false);
}

struct tag *flac_tag_dup(const char *path)
{
	// Asked first, for real and virtual paths alike, so that a tag already scanned spares opening
	// the file again.
	if (struct tag *scanned = nullptr; flac_take_scanned_tag(path, &scanned))
		return scanned;

	if (path_exists(path))
		return flac_tag_load(path, nullptr);

	return flac_vtrack_tag_dup(path);
}

bool oggflac_init(const config_param *)
{
	// A variable exported by libFLAC, telling whether the library in use was built with Ogg
	// support, hence a check at run time.
	return FLAC_API_SUPPORTS_OGG_FLAC != 0;
}

void oggflac_decode(decoder *dec, input_stream *is)
{
	// The suffixes and MIME types below are shared with other Ogg codecs such as Vorbis, so the
	// content decides. Returning here leaves the stream unannounced.
	if (ogg_stream_type_detect(is) != OGG_STREAM_FLAC)
		return;

	// The probe read the stream's first bytes; libFLAC wants to see them again.
	input_stream_seek(is, 0, SEEK_SET);
	flac_stream_decode(dec, is, true);
}

// The lists of suffixes and MIME types end with nullptr, as they carry no length.
constexpr const char *flac_suffixes[] = {"flac", nullptr};
constexpr const char *flac_mime_types[] = {"audio/x-flac", "application/x-flac", nullptr};

constexpr const char *oggflac_suffixes[] = {"ogg", "oga", nullptr};
constexpr const char *oggflac_mime_types[] = {"audio/x-flac+ogg", "application/ogg",
                                              "application/x-ogg", nullptr};

} // namespace

const decoder_plugin flac_decoder_plugin = {
        .name = "flac",
        .stream_decode = flac_decode,
        .file_decode = flac_file_decode,
        .tag_dup = flac_tag_dup,
        .container_scan = flac_cue_track,
        .suffixes = flac_suffixes,
        .mime_types = flac_mime_types,
};

// Without file_decode and container_scan: embedded cue sheets are split into virtual tracks by
// "flac" alone.
const decoder_plugin oggflac_decoder_plugin = {
        .name = "oggflac",
        .init = oggflac_init,
        .stream_decode = oggflac_decode,
        .tag_dup = oggflac_tag_load,
        .suffixes = oggflac_suffixes,
        .mime_types = oggflac_mime_types,
};

} // namespace qlx
