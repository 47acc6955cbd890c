// tag_id3.cpp — locating ID3 tags in files and importing their frames.
#define G_LOG_DOMAIN "id3"
#include "decoder/tag_id3.h"

#include <glib.h>
#include <id3tag.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "core/conf.h"
#include "core/free_with.h"
#include "db/tag.h"
#include "decoder/aiff.h"
#include "decoder/riff.h"

namespace qlx {

namespace {

using unique_id3_tag = std::unique_ptr<id3_tag, free_with<id3_tag_delete>>;
using unique_malloc = std::unique_ptr<void, free_with<free>>; // libid3tag's strings

constexpr long ID3V1_SIZE = 128;
constexpr size_t ID3_CHUNK_MAX = 256 * 1024;

// UFID owner whose identifier is the recording's MusicBrainz id.
constexpr const char *MUSICBRAINZ_UFID_OWNER = "http://musicbrainz.org";

struct frame_mapping {
	const char *id;
	tag_type type;
};

constexpr frame_mapping text_frames[] = {
        {"TPE1", TAG_ITEM_ARTIST},      {"TPE2", TAG_ITEM_ALBUM_ARTIST},
        {"TSOP", TAG_ITEM_ARTIST_SORT}, {"TSO2", TAG_ITEM_ALBUM_ARTIST_SORT},
        {"TIT2", TAG_ITEM_TITLE},       {"TALB", TAG_ITEM_ALBUM},
        {"TRCK", TAG_ITEM_TRACK},       {"TDRC", TAG_ITEM_DATE},
        {"TCON", TAG_ITEM_GENRE},       {"TCOM", TAG_ITEM_COMPOSER},
        {"TPE3", TAG_ITEM_PERFORMER},   {"TPE4", TAG_ITEM_PERFORMER},
};

constexpr frame_mapping txxx_descriptions[] = {
        {"ALBUMARTISTSORT", TAG_ITEM_ALBUM_ARTIST_SORT},
        {"MusicBrainz Artist Id", TAG_ITEM_MUSICBRAINZ_ARTISTID},
        {"MusicBrainz Album Id", TAG_ITEM_MUSICBRAINZ_ALBUMID},
        {"MusicBrainz Album Artist Id", TAG_ITEM_MUSICBRAINZ_ALBUMARTISTID},
        {"MusicBrainz Track Id", TAG_ITEM_MUSICBRAINZ_TRACKID},
};

bool is_id3v1(id3_tag *tag)
{
	return (id3_tag_options(tag, 0, 0) & ID3_TAG_OPTION_ID3V1) != 0;
}

// ID3v1 has no encoding field, so its 8-bit text is taken in the configured character
// set: a UTF-8 copy, or nullptr.
char *import_id3v1_string(const char *encoding, const id3_ucs4_t *ucs4)
{
	const unique_malloc latin1(id3_ucs4_latin1duplicate(ucs4));
	if (latin1 == nullptr)
		return nullptr;

	const auto *bytes = static_cast<const char *>(latin1.get());
	char *utf8 =
	        g_convert_with_fallback(bytes, -1, "utf-8", encoding, "?", nullptr, nullptr, nullptr);
	if (utf8 == nullptr)
		g_debug("Unable to convert %s string to UTF-8: '%s'", encoding, bytes);
	return utf8;
}

// The text as an item, without surrounding whitespace.
void add_stripped(struct tag *tag, tag_type type, const char *value)
{
	size_t length = strlen(value);
	while (length > 0 && g_ascii_isspace(value[length - 1]))
		--length;
	while (length > 0 && g_ascii_isspace(*value)) {
		++value;
		--length;
	}
	tag_add_item_n(tag, type, value, length);
}

void add_id3_string(struct tag *tag, tag_type type, bool id3v1, const id3_ucs4_t *ucs4)
{
	if (const char *encoding =
	            id3v1 ? config_get_string(CONF_ID3V1_ENCODING, nullptr) : nullptr) {
		if (const unique_gchar utf8(import_id3v1_string(encoding, ucs4)); utf8 != nullptr)
			add_stripped(tag, type, utf8.get());
		return;
	}

	if (const unique_malloc utf8(id3_ucs4_utf8duplicate(ucs4)); utf8 != nullptr)
		add_stripped(tag, type, static_cast<const char *>(utf8.get()));
}

// For these ids, which the compatibility table leaves as they are, id3_tag_findframe
// finds the same frames; the import looks at each frame once instead of once per id.
bool has_id(const id3_frame *frame, const char *id)
{
	return memcmp(frame->id, id, 4) == 0;
}

void import_text_frame(struct tag *tag, bool id3v1, const id3_frame *frame, tag_type type)
{
	if (frame == nullptr || frame->nfields != 2)
		return;

	const id3_field *encoding = id3_frame_field(frame, 0);
	const id3_field *list = id3_frame_field(frame, 1);
	if (id3_field_type(encoding) != ID3_FIELD_TYPE_TEXTENCODING ||
	    id3_field_type(list) != ID3_FIELD_TYPE_STRINGLIST)
		return;

	const unsigned n = id3_field_getnstrings(list);
	for (unsigned i = 0; i < n; ++i) {
		const id3_ucs4_t *ucs4 = id3_field_getstrings(list, i);
		if (ucs4 == nullptr)
			continue;
		// Genres may be numbers into the ID3v1 genre list.
		if (type == TAG_ITEM_GENRE)
			ucs4 = id3_genre_name(ucs4);
		add_id3_string(tag, type, id3v1, ucs4);
	}
}

void import_comment(struct tag *tag, bool id3v1, const id3_frame *frame)
{
	if (frame == nullptr || frame->nfields != 4)
		return;

	const id3_ucs4_t *ucs4 = id3_field_getfullstring(id3_frame_field(frame, 3));
	if (ucs4 != nullptr)
		add_id3_string(tag, TAG_ITEM_COMMENT, id3v1, ucs4);
}

// A string field as plain UTF-8, without the ID3v1 conversion or stripping.
unique_malloc field_utf8(const id3_frame *frame, unsigned index)
{
	const id3_ucs4_t *ucs4 = id3_field_getstring(id3_frame_field(frame, index));
	if (ucs4 == nullptr)
		return nullptr;
	return unique_malloc(id3_ucs4_utf8duplicate(ucs4));
}

void import_txxx(struct tag *tag, const id3_frame *frame)
{
	if (frame->nfields < 3)
		return;

	const unique_malloc description = field_utf8(frame, 1);
	if (description == nullptr)
		return;

	for (const auto &m : txxx_descriptions) {
		if (strcmp(static_cast<const char *>(description.get()), m.id) != 0)
			continue;
		const unique_malloc value = field_utf8(frame, 2);
		tag_add_item(tag, m.type, static_cast<const char *>(value.get()));
		break;
	}
}

void import_ufid(struct tag *tag, const id3_frame *frame)
{
	if (frame->nfields < 2)
		return;

	const id3_latin1_t *owner = id3_field_getlatin1(id3_frame_field(frame, 0));
	if (owner == nullptr ||
	    strcmp(reinterpret_cast<const char *>(owner), MUSICBRAINZ_UFID_OWNER) != 0)
		return;

	id3_length_t length;
	const id3_byte_t *data = id3_field_getbinarydata(id3_frame_field(frame, 1), &length);
	if (data == nullptr || length == 0)
		return;

	tag_add_item_n(tag, TAG_ITEM_MUSICBRAINZ_TRACKID, reinterpret_cast<const char *>(data),
	               length);
}

bool read_exact(FILE *file, void *buffer, size_t size)
{
	return fread(buffer, 1, size, file) == size;
}

// The ID3 tag at that place in a file of `file_size` bytes, or nullptr.
unique_id3_tag read_id3_tag(FILE *file, off_t file_size, off_t offset, int whence)
{
	if (fseeko(file, offset, whence) != 0)
		return nullptr;

	const off_t start = ftello(file);
	id3_byte_t query[ID3_TAG_QUERYSIZE];
	if (start < 0 || !read_exact(file, query, sizeof(query)))
		return nullptr;

	const long size = id3_tag_query(query, sizeof(query));
	if (size < long(sizeof(query)))
		return nullptr;

	// A header can claim up to 256 MiB; what the file cannot hold is never allocated.
	if (size > file_size - start)
		return nullptr;

	std::vector<id3_byte_t> buffer(size);
	memcpy(buffer.data(), query, sizeof(query));
	if (!read_exact(file, buffer.data() + sizeof(query), buffer.size() - sizeof(query)))
		return nullptr;

	return unique_id3_tag(id3_tag_parse(buffer.data(), buffer.size()));
}

// The tag at the start of the file, replaced by each tag that a SEEK frame points at.
unique_id3_tag find_id3_at_start(FILE *file, off_t file_size)
{
	unique_id3_tag tag = read_id3_tag(file, file_size, 0, SEEK_SET);
	if (tag == nullptr || is_id3v1(tag.get()))
		return nullptr;

	while (true) {
		const id3_frame *frame = id3_tag_findframe(tag.get(), "SEEK", 0);
		if (frame == nullptr)
			break;

		const long offset = id3_field_getint(id3_frame_field(frame, 0));
		if (offset < 0)
			break;

		unique_id3_tag next = read_id3_tag(file, file_size, offset, SEEK_CUR);
		if (next == nullptr || is_id3v1(next.get()))
			break;

		tag = std::move(next);
	}

	return tag;
}

unique_id3_tag find_id3_in_chunk(FILE *file)
{
	size_t size = riff_seek_id3(file);
	if (size == 0)
		size = aiff_seek_id3(file);
	if (size == 0 || size > ID3_CHUNK_MAX)
		return nullptr;

	std::vector<id3_byte_t> buffer(size);
	if (!read_exact(file, buffer.data(), buffer.size())) {
		g_warning("Failed to read RIFF chunk");
		return nullptr;
	}

	return unique_id3_tag(id3_tag_parse(buffer.data(), buffer.size()));
}

// An ID3v1 tag in the last 128 bytes, overridden by an ID3v2 tag that ends in a footer
// just before it (or at the end of the file when there is no ID3v1 tag).
unique_id3_tag find_id3_at_end(FILE *file, off_t file_size)
{
	unique_id3_tag v1 = read_id3_tag(file, file_size, -ID3V1_SIZE, SEEK_END);

	const off_t footer_offset = (v1 != nullptr ? -ID3V1_SIZE : 0) - ID3_TAG_QUERYSIZE;
	id3_byte_t footer[ID3_TAG_QUERYSIZE];
	if (fseeko(file, footer_offset, SEEK_END) != 0)
		return v1;

	const off_t footer_start = ftello(file);
	if (footer_start < 0 || !read_exact(file, footer, sizeof(footer)))
		return v1;

	// A footer's query is minus the distance from the tag's header to the footer.
	const long size = id3_tag_query(footer, sizeof(footer));
	if (size >= 0)
		return v1;

	const off_t tag_start = footer_start + size;
	if (tag_start < 0)
		return v1;

	unique_id3_tag v2 = read_id3_tag(file, file_size, tag_start, SEEK_SET);
	return v2 != nullptr ? std::move(v2) : std::move(v1);
}

} // namespace

struct tag *tag_id3_import(struct id3_tag *id3)
{
	// The first frame of each id counts, in the order of the table.
	const id3_frame *first[std::size(text_frames)] = {};
	const id3_frame *comment = nullptr, *disc = nullptr;
	for (unsigned i = 0; i < id3->nframes; ++i) {
		const id3_frame *frame = id3->frames[i];
		for (size_t k = 0; k < std::size(text_frames); ++k)
			if (first[k] == nullptr && has_id(frame, text_frames[k].id))
				first[k] = frame;
		if (comment == nullptr && has_id(frame, ID3_FRAME_COMMENT))
			comment = frame;
		if (disc == nullptr && has_id(frame, "TPOS"))
			disc = frame;
	}

	struct tag *tag = tag_new();
	const bool id3v1 = is_id3v1(id3);
	for (size_t k = 0; k < std::size(text_frames); ++k)
		import_text_frame(tag, id3v1, first[k], text_frames[k].type);
	import_comment(tag, id3v1, comment);
	import_text_frame(tag, id3v1, disc, TAG_ITEM_DISC);
	// Then every frame of these ids, in the tag's order.
	for (unsigned i = 0; i < id3->nframes; ++i)
		if (has_id(id3->frames[i], "TXXX"))
			import_txxx(tag, id3->frames[i]);
	for (unsigned i = 0; i < id3->nframes; ++i)
		if (has_id(id3->frames[i], "UFID"))
			import_ufid(tag, id3->frames[i]);

	if (tag_is_empty(tag)) {
		tag_free(tag);
		return nullptr;
	}

	return tag;
}

struct tag *tag_id3_read(FILE *file)
{
	// Through the stream rather than its descriptor, so that any stream will do.
	if (fseeko(file, 0, SEEK_END) != 0)
		return nullptr;
	const off_t file_size = ftello(file);
	if (file_size < 0)
		return nullptr;

	unique_id3_tag id3 = find_id3_at_start(file, file_size);
	if (id3 == nullptr)
		id3 = find_id3_in_chunk(file);
	if (id3 == nullptr)
		id3 = find_id3_at_end(file, file_size);
	if (id3 == nullptr)
		return nullptr;

	return tag_id3_import(id3.get());
}

struct tag *tag_id3_load(const char *path)
{
	const unique_file file(fopen(path, "rb"));
	if (file == nullptr) {
		g_debug("tag_id3_load: Failed to open file: '%s', %s", path, g_strerror(errno));
		return nullptr;
	}

	return tag_id3_read(file.get());
}

} // namespace qlx
