// bz2_archive_plugin.cpp — archive plug-in "bz2" and the input stream of its one member.
#define G_LOG_DOMAIN "bz2"
#include "archive/bz2_archive_plugin.h"

#include "archive/archive_api.h"
#include "input/file_input_plugin.h"
#include "input/input_api.h"
#include "input/input_stream.h"

#include <glib.h>

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace qlx {

namespace {

constexpr size_t BZ2_INPUT_SIZE = 5000;

struct bz2_archive_file : archive_file {
	std::string name; // of the member
	bool scan_armed = false;

	input_stream istream; // the compressed file
	bool istream_open = false;

	// The member's decompression; set up by open_stream.
	bz_stream bzstream{};
	std::unique_ptr<char[]> buffer;
	bool decompressing = false;
	bool eof = false;   // libbz2 reported the end of the compressed stream
	int error = 0; // errno once the compressed input failed or stopped before its end

	~bz2_archive_file()
	{
		if (decompressing)
			BZ2_bzDecompressEnd(&bzstream);
		if (istream_open)
			input_stream_close(&istream);
	}
};

bz2_archive_file *bz2_of(archive_file *file)
{
	return static_cast<bz2_archive_file *>(file);
}

bz2_archive_file *bz2_of(input_stream *is)
{
	return static_cast<bz2_archive_file *>(is->data);
}

extern const input_plugin bz2_member_plugin;

archive_file *bz2_open(const char *path)
{
	std::unique_ptr<bz2_archive_file> context(new (std::nothrow) bz2_archive_file);
	if (context == nullptr)
		return nullptr;
	context->plugin = &bz2_archive_plugin;

	// Straight to "file": with that plug-in disabled in the list, the list would offer
	// the archive to "archive" again, which cannot read it.
	if (!file_input_plugin.open(&context->istream, path)) {
		g_warning("failed to open an bzip2 archive %s\n", path);
		return nullptr;
	}
	context->istream_open = true;

	const char *slash = strrchr(path, '/');
	if (slash == nullptr) {
		g_warning("failed to get bzip2 name from %s\n", path);
		return nullptr;
	}
	context->name = slash + 1;
	if (context->name.size() > 4)
		context->name.resize(context->name.size() - 4);

	return context.release();
}

void bz2_scan_reset(archive_file *file)
{
	bz2_of(file)->scan_armed = true;
}

const char *bz2_scan_next(archive_file *file)
{
	bz2_archive_file *context = bz2_of(file);
	if (!context->scan_armed)
		return nullptr;
	context->scan_armed = false;
	return context->name.c_str();
}

void bz2_close(archive_file *file)
{
	delete bz2_of(file);
}

bool bz2_open_stream(archive_file *file, input_stream *is, const char *)
{
	bz2_archive_file *context = bz2_of(file);

	context->buffer.reset(new (std::nothrow) char[BZ2_INPUT_SIZE]);
	context->bzstream = bz_stream{};
	if (context->buffer == nullptr || BZ2_bzDecompressInit(&context->bzstream, 0, 0) != BZ_OK) {
		g_warning("alloc bz2 failed\n");
		context->buffer.reset();
		return false;
	}
	context->bzstream.next_in = context->buffer.get();
	context->bzstream.avail_in = 0;
	context->decompressing = true;
	context->eof = false;
	context->error = 0;

	is->plugin = &bz2_member_plugin;
	is->data = context;
	is->seekable = false;
	return true;
}

// Stops the member's data for good: the stream is not at its end, and its error tells
// the decoder not to wait for more.
size_t bz2_fail(input_stream *is, bz2_archive_file *context, int error, size_t produced)
{
	context->error = error;
	is->error = error;
	is->offset += input_offset(produced);
	return produced;
}

size_t bz2_member_read(input_stream *is, void *ptr, size_t length)
{
	bz2_archive_file *context = bz2_of(is);
	if (context->eof)
		return 0;
	if (context->error != 0) {
		// Callers clear the error before each read.
		is->error = context->error;
		return 0;
	}

	bz_stream &bz = context->bzstream;
	bz.next_out = static_cast<char *>(ptr);
	length = std::min<size_t>(length, UINT_MAX); // libbz2 counts in unsigned int
	bz.avail_out = unsigned(length);

	while (bz.avail_out > 0) {
		bool input_ended = false;
		if (bz.avail_in == 0) {
			const size_t nbytes =
			        input_stream_read(&context->istream, context->buffer.get(), BZ2_INPUT_SIZE);
			bz.next_in = context->buffer.get();
			bz.avail_in = unsigned(nbytes);
			input_ended = nbytes == 0;
		}

		// Called without input too: what libbz2 holds may still end the stream.
		const unsigned avail_before = bz.avail_out;
		const int ret = BZ2_bzDecompress(&bz);
		if (ret == BZ_STREAM_END) {
			context->eof = true;
			break;
		}
		if (ret != BZ_OK) {
			g_warning("bzip2 decompression failed (%d)", ret);
			return bz2_fail(is, context, EIO, length - bz.avail_out);
		}
		if (input_ended && bz.avail_out == avail_before) {
			// A file that ends before the compressed stream does is truncated:
			// without an error the decoder would wait for the rest forever.
			const int inner_error = context->istream.error;
			return bz2_fail(is, context, inner_error != 0 ? inner_error : EIO,
			                length - bz.avail_out);
		}
	}

	const size_t produced = length - bz.avail_out;
	is->offset += input_offset(produced);
	return produced;
}

bool bz2_member_eof(input_stream *is)
{
	return bz2_of(is)->eof;
}

void bz2_member_close(input_stream *is)
{
	bz2_close(bz2_of(is));
}

const input_plugin bz2_member_plugin = {
        .name = "bz2",
        .close = bz2_member_close,
        .read = bz2_member_read,
        .eof = bz2_member_eof,
};

const char *const bz2_suffixes[] = {"bz2", nullptr};

} // namespace

const archive_plugin bz2_archive_plugin = {
        .name = "bz2",
        .open = bz2_open,
        .scan_reset = bz2_scan_reset,
        .scan_next = bz2_scan_next,
        .open_stream = bz2_open_stream,
        .close = bz2_close,
        .suffixes = bz2_suffixes,
};

} // namespace qlx
