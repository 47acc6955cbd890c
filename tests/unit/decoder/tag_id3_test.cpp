// tag_id3_test.cpp — finding ID3 tags in files and importing their frames.
#include "decoder/tag_id3.h"

#include "db/tag.h"
#include "unit/db/tag_test_env.h"

#include <gtest/gtest.h>
#include <id3tag.h>

#include <string>

namespace qlx {
namespace {

// Loads fixture files with tag_id3_load and compares the resulting tag, written out as "Name:
// value" lines, with the expected text, so the order of items counts as much as their values. The
// last two tests skip the file search: attach_text builds a libid3tag tag in memory and
// tag_id3_import turns it into a tag. Which types are kept and how ID3v1 bytes are read depend on
// the configuration, so a test that changes it does so before the load it is meant for.
class tag_id3_test : public tag_test {
protected:
	// The lines of the tag read from the fixture, or "(null)".
	static std::string load(const char *name)
	{
		struct tag *tag = tag_id3_load(tag_fixture(name).c_str());
		// Returns early so that neither saved() nor tag_free() is given a null tag.
		if (tag == nullptr)
			return "(null)";
		std::string text = saved(tag);
		tag_free(tag);
		return text;
	}
};

TEST_F(tag_id3_test, id3v24_frames_map_to_types_in_table_order)
{
	// Sets the types explicitly because the default set leaves out comments. The order here does
	// not decide the output order: artistsort is second in this list but comes after AlbumArtist
	// in the text. Types without a matching frame, such as name, simply give no line.
	use_metadata("artist,artistsort,album,albumartist,albumartistsort,title,track,name,"
	             "genre,date,composer,performer,comment,disc,musicbrainz_artistid,"
	             "musicbrainz_albumid,musicbrainz_albumartistid,musicbrainz_trackid");
	// The ID3v1 tag at the end of the same file is not used.
	EXPECT_EQ(load("id3v24.mp3"), "Artist: Artist One\n"
	                              "Artist: Artist Two\n"
	                              "AlbumArtist: The Album Artist\n"
	                              "ArtistSort: One, Artist\n"
	                              "AlbumArtistSort: Album Artist, The\n"
	                              "Title: Zwölf Lieder\n"
	                              "Album: Альбом\n"
	                              "Track: 3/12\n"
	                              "Date: 2009\n"
	                              "Genre: Rock\n"
	                              "Composer: Composer\n"
	                              "Performer: Conductor\n"
	                              "Performer: Remixer\n"
	                              "Comment: A comment\n"
	                              "Disc: 1/2\n"
	                              "MUSICBRAINZ_ARTISTID: artist-id\n"
	                              "AlbumArtistSort: Sort, Album Artist\n"
	                              "MUSICBRAINZ_TRACKID: track-id\n");
}

TEST_F(tag_id3_test, default_types_drop_the_comment)
{
	const std::string text = load("id3v24.mp3");
	EXPECT_EQ(text.find("Comment"), std::string::npos);
	// Without this check the test would also pass on "(null)", which contains no "Comment" either.
	EXPECT_NE(text.find("Title: Zwölf Lieder\n"), std::string::npos);
}

TEST_F(tag_id3_test, id3v23_genre_reference_and_blanks)
{
	// The genre is expected as a name and the title without blanks around it.
	EXPECT_EQ(load("id3v23.mp3"), "Artist: Café\nTitle: Padded Title\nGenre: Rock\n");
}

TEST_F(tag_id3_test, id3v1_text_in_the_configured_charset)
{
	// Without "id3v1_encoding" the bytes are taken as Latin-1.
	EXPECT_EQ(load("id3v1_cp1251.mp3"), "Artist: \xc3\x88\xc3\xb1\xc3\xaf\xc3\xae\xc3\xab"
	                                    "\xc3\xad\xc3\xa8\xc3\xb2\xc3\xa5\xc3\xab\xc3\xbc\n"
	                                    "Title: \xc3\x8f\xc3\xa5\xc3\xb1\xc3\xad\xc3\xbf\n"
	                                    "Album: Album\n"
	                                    "Track: 7\n"
	                                    "Date: 1999\n"
	                                    "Genre: Rock\n");

	// Only the configuration changes between the two loads. The first artist byte, 0xC8, is È in
	// Latin-1 and И in cp1251; plain ASCII values such as the album come out the same both times.
	test::load_config("id3v1_encoding \"cp1251\"\n");
	EXPECT_EQ(load("id3v1_cp1251.mp3"), "Artist: Исполнитель\n"
	                                    "Title: Песня\n"
	                                    "Album: Album\n"
	                                    "Track: 7\n"
	                                    "Date: 1999\n"
	                                    "Genre: Rock\n");
}

TEST_F(tag_id3_test, tag_at_the_end_with_a_footer)
{
	EXPECT_EQ(load("footer.mp3"), "Artist: Footer Artist\nTitle: Footer Title\n");
	// The same text is expected from both files, so what the second one adds must not replace or
	// extend the result.
	EXPECT_EQ(load("footer_v1.mp3"), "Artist: Footer Artist\nTitle: Footer Title\n");
}

TEST_F(tag_id3_test, seek_frame_leads_to_the_next_tag)
{
	// Only the second tag's title is expected: the result is taken from the tag the seek leads to,
	// not merged. When the seek leads nowhere, the first tag is used.
	EXPECT_EQ(load("seek.mp3"), "Title: Second Tag\n");
	EXPECT_EQ(load("seek_nowhere.mp3"), "Title: First Tag\n");
}

TEST_F(tag_id3_test, tags_in_riff_and_aiff_chunks)
{
	// RIFF stores chunk sizes in little-endian order and AIFF in big-endian order, so each
	// container needs its own case.
	EXPECT_EQ(load("id3_chunk.wav"), "Artist: Wave Artist\nTitle: Wave Title\n");
	EXPECT_EQ(load("id3_chunk.aiff"), "Artist: Aiff Artist\nTitle: Aiff Title\n");
}

TEST_F(tag_id3_test, broken_and_foreign_files_give_no_tag)
{
	// EXPECT lets the loop go on after a failure, and the name in the message tells which file
	// gave a tag.
	for (const char *name :
	     {"carrier.mp3", "id3_cut.mp3", "id3_huge.mp3", "id3_chunk_cut.wav", "garbage.bin",
	      "empty.bin", "tiny.bin", "riff_bogus.wav", "riff_neg.wav", "ape.mp3", "missing.mp3"})
		EXPECT_EQ(load(name), "(null)") << name;
}

// Appends a text frame holding one UTF-8 string. The frame then belongs to the tag, and
// id3_tag_delete frees it.
void attach_text(id3_tag *id3, const char *id, const char *text)
{
	id3_frame *frame = id3_frame_new(id);
	id3_field_settextencoding(id3_frame_field(frame, 0), ID3_FIELD_TEXTENCODING_UTF_8);
	// libid3tag keeps strings as UCS-4, so the text is converted into an allocated copy first.
	id3_ucs4_t *ucs4 = id3_utf8_ucs4duplicate(reinterpret_cast<const id3_utf8_t *>(text));
	id3_field_setstrings(id3_frame_field(frame, 1), 1, &ucs4);
	// id3_field_setstrings has made its own copy, so this one is released here.
	free(ucs4);
	id3_tag_attachframe(id3, frame);
}

TEST_F(tag_id3_test, import_of_a_tag_without_known_frames_is_null)
{
	id3_tag *id3 = id3_tag_new();
	// A tag without frames imports as null, not as an empty tag.
	EXPECT_EQ(tag_id3_import(id3), nullptr);

	// The blanks at both ends are dropped and the newline becomes a space. Together with the
	// blanks on either side of it, that makes three spaces in the expected title.
	attach_text(id3, "TIT2", "  Built \n in memory  ");
	struct tag *tag = tag_id3_import(id3);
	ASSERT_NE(tag, nullptr);
	EXPECT_EQ(saved(tag), "Title: Built   in memory\n");
	tag_free(tag);
	id3_tag_delete(id3);
}

TEST_F(tag_id3_test, the_first_frame_of_an_id_counts_in_table_order)
{
	// The frames are attached out of order on purpose: the disc comes first here and last in the
	// result. The second TIT2 and the second TPE1 must leave no trace.
	id3_tag *id3 = id3_tag_new();
	attach_text(id3, "TPOS", "2");
	attach_text(id3, "TALB", "Album");
	attach_text(id3, "TIT2", "First");
	attach_text(id3, "TPE1", "Artist");
	attach_text(id3, "TIT2", "Second");
	attach_text(id3, "TPE1", "Other");

	struct tag *tag = tag_id3_import(id3);
	ASSERT_NE(tag, nullptr);
	EXPECT_EQ(saved(tag), "Artist: Artist\nTitle: First\nAlbum: Album\nDisc: 2\n");
	tag_free(tag);
	id3_tag_delete(id3);
}

} // namespace
} // namespace qlx
