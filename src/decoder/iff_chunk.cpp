// iff_chunk.cpp — the chunk walk shared by the RIFF and AIFF tag lookups and the check
// of a chunk list.
#define G_LOG_DOMAIN "riff"
#include "decoder/iff_chunk.h"

#include <glib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qlx {

namespace {

uint32_t read32(const unsigned char *p, bool big_endian)
{
	uint32_t v;
	memcpy(&v, p, sizeof(v));
	return big_endian ? GUINT32_FROM_BE(v) : GUINT32_FROM_LE(v);
}

// Walks the chunks from the position of `file` on: the size (rounded up to even) of
// the first named `chunk_id`, with the file at its data; 0 at the end of the file or at
// a bogus size (*bogus_r set).
size_t walk_chunks(FILE *file, bool big_endian, const char *chunk_id, bool *bogus_r)
{
	*bogus_r = false;
	while (true) {
		unsigned char chunk[8];
		if (fread(chunk, 1, sizeof(chunk), file) != sizeof(chunk))
			return 0;

		// Chunks are padded to even sizes; beyond 2 GiB the size is bogus.
		const uint64_t size =
		        (static_cast<uint64_t>(read32(chunk + 4, big_endian)) + 1) & ~uint64_t(1);
		if (size > INT32_MAX) {
			*bogus_r = true;
			return 0;
		}

		if (chunk_id != nullptr && memcmp(chunk, chunk_id, 4) == 0)
			return static_cast<size_t>(size);

		if (fseeko(file, static_cast<off_t>(size), SEEK_CUR) != 0)
			return 0;
	}
}

} // namespace

size_t iff_seek_chunk(FILE *file, const iff_format &format, const char *chunk_id)
{
	// Through the stream rather than its descriptor, so that any stream will do.
	off_t file_size;
	if (fseeko(file, 0, SEEK_END) != 0 || (file_size = ftello(file)) < 0) {
		g_warning("Failed to seek: %s", g_strerror(errno));
		return 0;
	}

	if (fseek(file, 0, SEEK_SET) != 0) {
		g_warning("Failed to seek: %s", g_strerror(errno));
		return 0;
	}

	unsigned char header[12];
	if (fread(header, 1, sizeof(header), file) != sizeof(header) ||
	    memcmp(header, format.form_id, 4) != 0 ||
	    (format.form_type != nullptr && memcmp(header + 8, format.form_type, 4) != 0) ||
	    static_cast<uint64_t>(file_size) < read32(header + 4, format.big_endian))
		return 0;

	bool bogus;
	return walk_chunks(file, format.big_endian, chunk_id, &bogus);
}

bool iff_chunk_sizes_valid(FILE *file, bool big_endian)
{
	if (fseek(file, 12, SEEK_SET) != 0)
		return true;

	bool bogus;
	walk_chunks(file, big_endian, nullptr, &bogus);
	return !bogus;
}

} // namespace qlx
