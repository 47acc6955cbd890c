// flac_metadata_test.cpp — Vorbis comments as tag items and replay gain, cue sheet
// tracks, and the tags of FLAC files, virtual tracks and Ogg FLAC files.
#include "decoder/flac_metadata.h"

#include "core/free_with.h"
#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "decoder/flac_plugin.h"
#include "pcm/replay_gain.h"
#include "unit/db/tag_test_env.h"
#include "unit/file_text.h"
#include "unit/fixture_path.h"

#include <FLAC/metadata.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cmath>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace qlx {
namespace {

// The name may run on into a virtual track, as in s16.flac/track_002.flac, or name a file expected
// to be missing, so the path returned need not exist on disk.
std::string fixture(const std::string &name)
{
	return test::fixture_path("flac", name);
}

// A VORBIS_COMMENT block over the given entries, as libFLAC reads it (not
// NUL-terminated here, which the readers must not rely on).
struct comment_block {
	// Owns the bytes that entries points into. A copy of the struct would still point into the
	// original's strings, so a block is used where it was built.
	std::vector<std::string> texts;
	std::vector<FLAC__StreamMetadata_VorbisComment_Entry> entries;
	FLAC__StreamMetadata block{};

	explicit comment_block(std::initializer_list<const char *> list)
	    : texts(list.begin(), list.end())
	{
		// Iterates by reference, because data() of a loop copy would dangle. The length leaves out
		// any terminator: "TITLE=t" counts 7 bytes.
		for (std::string &text : texts)
			entries.push_back({FLAC__uint32(text.size()),
			                   reinterpret_cast<FLAC__byte *>(text.data())});
		block.type = FLAC__METADATA_TYPE_VORBIS_COMMENT;
		block.data.vorbis_comment.num_comments = FLAC__uint32(entries.size());
		// Taken only after the last push_back, since a growing vector moves its array. An empty
		// list gives a count of 0, and the pointer must then not be read.
		block.data.vorbis_comment.comments = entries.data();
	}
};

// Takes ownership of the tag: the text is made first, then the tag is freed, so callers can pass a
// fresh result straight in. Null becomes "(null)", which keeps "no tag" distinct from a tag
// without items.
std::string tag_text(struct tag *tag)
{
	if (tag == nullptr)
		return "(null)";
	std::string text = saved(tag);
	tag_free(tag);
	return text;
}

class flac_metadata : public tag_test {};

TEST_F(flac_metadata, comments_map_to_tag_items)
{
	const struct {
		// Null stands for the file as a whole, and comments bound to a track are then dropped.
		// With "2", TITLE[2] and TITLE2 match, while TITLE[1], TITLE[22] and the unclosed TITLE[2
		// do not.
		const char *tnum;
		// The list does not own its array, which lives only as long as cases does.
		std::initializer_list<const char *> comments;
		// Items appear in the order of the comments, not grouped by type. Names match in any case;
		// an entry without "=" (TITLE) or with an empty value (DATE=) leaves no item.
		const char *expected;
	} cases[] = {
	        {nullptr,
	         {"TRACKNUMBER=3", "discnumber=1", "ALBUM ARTIST=X", "ALBUMARTIST=Y", "artist=a",
	          "ARTISTSORT=s", "albumartistsort=z", "Title=t", "UNKNOWN=u", "TITLE",
	          "DATE=", "MUSICBRAINZ_TRACKID=m", "COMMENT=dropped by default"},
	         "Track: 3\nDisc: 1\nAlbumArtist: X\nAlbumArtist: Y\nArtist: a\nArtistSort: s\n"
	         "AlbumArtistSort: z\nTitle: t\nMUSICBRAINZ_TRACKID: m\n"},
	        // Per-track comments apply only with their track number.
	        {nullptr, {"TITLE[2]=Second", "TITLE=All", "TITLE2=Two"}, "Title: All\n"},
	        {"2",
	         {"TITLE[2]=Second", "TITLE=All", "TITLE2=Two", "TITLE[1]=One", "TITLE[22]=x",
	          "TITLE[2=y", "TRACKNUMBER[2]=5"},
	         "Title: Second\nTitle: All\nTitle: Two\nTrack: 5\n"},
	        {"1",
	         {"TITLE[2]=Second", "TITLE=All", "TITLE2=Two", "TITLE[1]=One", "TITLE1=Uno"},
	         "Title: All\nTitle: One\nTitle: Uno\n"},
	        {"12",
	         {"TITLE[1]=One", "TITLE[12]=Twelve", "TITLE12=Zwölf"},
	         "Title: Twelve\nTitle: Zwölf\n"},
	};

	for (const auto &c : cases) {
		comment_block comments(c.comments);
		struct tag *tag = tag_new();
		flac_vorbis_comments_to_tag(tag, c.tnum, comments.block.data.vorbis_comment);
		EXPECT_EQ(tag_text(tag), c.expected) << (c.tnum != nullptr ? c.tnum : "-");
	}
}

TEST_F(flac_metadata, replay_gain_needs_a_value)
{
	// A longer name such as REPLAYGAIN_TRACK_GAINX must not match by its beginning, and a known
	// name with an empty value counts as absent.
	const struct {
		std::initializer_list<const char *> comments;
		bool found;
		// A value the comments do not give stays 0, as the track gain does in the last case, where
		// its comment is empty but the other three are filled.
		float album_gain, album_peak, track_gain, track_peak;
	} cases[] = {
	        {{}, false, 0, 0, 0, 0},
	        {{"TITLE=x", "REPLAYGAIN_TRACK_GAINX=1"}, false, 0, 0, 0, 0},
	        {{"REPLAYGAIN_TRACK_GAIN=", "REPLAYGAIN_ALBUM_PEAK="}, false, 0, 0, 0, 0},
	        {{"REPLAYGAIN_TRACK_GAIN=-3.5 dB"}, true, 0, 0, -3.5f, 0},
	        {{"replaygain_album_gain=+2.25 dB", "REPLAYGAIN_ALBUM_PEAK=0.9",
	          "ReplayGain_Track_Peak=1.05", "REPLAYGAIN_TRACK_GAIN="},
	         true,
	         2.25f,
	         0.9f,
	         0,
	         1.05f},
	};

	for (const auto &c : cases) {
		comment_block comments(c.comments);
		// The result is null unless at least one comment carries a value; otherwise the caller
		// owns it and frees it below.
		replay_gain_info *info = flac_replay_gain_from_comments(comments.block);
		// The first comment labels the case, and the size check keeps begin() from being
		// dereferenced on the empty list.
		SCOPED_TRACE(c.comments.size() > 0 ? *c.comments.begin() : "no comments");
		ASSERT_EQ(info != nullptr, c.found);
		if (info == nullptr)
			continue;
		EXPECT_FLOAT_EQ(info->tuples[REPLAY_GAIN_ALBUM].gain, c.album_gain);
		EXPECT_FLOAT_EQ(info->tuples[REPLAY_GAIN_ALBUM].peak, c.album_peak);
		EXPECT_FLOAT_EQ(info->tuples[REPLAY_GAIN_TRACK].gain, c.track_gain);
		EXPECT_FLOAT_EQ(info->tuples[REPLAY_GAIN_TRACK].peak, c.track_peak);
		// No comment supplies a scale, so it must come back negative whatever gains and peaks were
		// found.
		EXPECT_LT(info->scale, 0);
		replay_gain_info_free(info);
	}
}

TEST_F(flac_metadata, container_scan_names_the_cue_sheet_tracks)
{
	const struct {
		const char *file;
		// The index is the track number passed to the scan. Numbers start at 1, so slot 0 is
		// always null, and the nulls at the end check that the scan stops after the last track.
		std::vector<const char *> names; // for track numbers 0, 1, 2, ...
	} cases[] = {
	        {"s16.flac",
	         {nullptr, "track_001.flac", "track_002.flac", "track_003.flac", nullptr, nullptr}},
	        {"leadout.flac", {nullptr, nullptr, nullptr}},
	        {"s24m.flac", {nullptr, nullptr}}, // no cue sheet
	        {"missing.flac", {nullptr, nullptr}},
	};

	for (const auto &c : cases)
		for (unsigned n = 0; n < c.names.size(); ++n) {
			char *name = flac_decoder_plugin.container_scan(fixture(c.file).c_str(), n);
			// Copied into a string so that the name can be freed before the comparison, and so
			// that null compares as text instead of being dereferenced.
			const std::string got = name != nullptr ? name : "(null)";
			g_free(name);
			EXPECT_EQ(got, c.names[n] != nullptr ? c.names[n] : "(null)")
			        << c.file << " " << n;
		}
}

TEST_F(flac_metadata, cue_track_bounds_and_track_numbers)
{
	// Only the offsets get set and the entries' own number fields stay 0, so a track is found by
	// position: track n runs from tracks[n - 1] to tracks[n]. Four entries thus make three tracks,
	// the last entry only ending the third.
	FLAC__StreamMetadata_CueSheet_Track tracks[4] = {};
	const FLAC__uint64 offsets[] = {0, 44100, 155820, 264600};
	for (unsigned i = 0; i < 4; ++i)
		tracks[i].offset = offsets[i];
	FLAC__StreamMetadata_CueSheet cue_sheet{};
	cue_sheet.num_tracks = 4;
	cue_sheet.tracks = tracks;

	const struct {
		unsigned tnum;
		// Track 2 runs from 44100 to 155820. Track 0 has no entry before it and track 4 none after
		// it, so both get the empty range 0 to 0.
		uint64_t start, end;
	} bounds[] = {{1, 0, 44100}, {2, 44100, 155820}, {3, 155820, 264600}, {0, 0, 0}, {4, 0, 0}};
	for (const auto &b : bounds) {
		// Start from 1, not 0, so that the cases expecting 0 show that the function writes both
		// values even for a track out of range.
		uint64_t start = 1, end = 1;
		flac_cue_track_bounds(cue_sheet, b.tnum, &start, &end);
		EXPECT_EQ(start, b.start) << b.tnum;
		EXPECT_EQ(end, b.end) << b.tnum;
	}

	// Offsets out of order give an empty track, not a negative one.
	tracks[1].offset = 100;
	// Track 2 now starts at 100 and its successor at 50. The end is raised to the start, because
	// an unsigned 50 - 100 would wrap to a huge length.
	tracks[2].offset = 50;
	uint64_t start, end;
	flac_cue_track_bounds(cue_sheet, 2, &start, &end);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ(end, 100u);

	const struct {
		// At most three digits are read, so track_1234 gives 123. An underscore in a directory
		// name must not be taken for the one before the number, and a name without a number gives
		// 0, which is no track.
		const char *path;
		unsigned tnum;
	} paths[] = {
	        {"/m/a.flac/track_002.flac", 2},    {"/m/a.flac/track_123.flac", 123},
	        {"/m/a.flac/track_1234.flac", 123}, {"/m_x/a.flac/track_7.flac", 7},
	        {"/m/a.flac/notrack.flac", 0},
	};
	for (const auto &p : paths)
		EXPECT_EQ(flac_vtrack_tnum(p.path), p.tnum) << p.path;
}

TEST_F(flac_metadata, tags_of_files_and_virtual_tracks)
{
	// The items that follow the titles, the same for the file and its tracks. The file's own
	// "Track: 3" stays in a virtual track's tag, which adds its own number as a further item at
	// the end.
	const std::string common = "Artist: Artist\nTrack: 3\nDisc: 1\nAlbumArtist: X\n"
	                           "AlbumArtist: Y\nComposer: C\n";
	const struct {
		const decoder_plugin *plugin;
		// A track number beyond the cue sheet is not refused: track_004 still gets the file's
		// comments, with a time of 0. Only an unreadable file gives no tag, and each plug-in
		// refuses the other's container.
		const char *path;
		// Rounding down matters for the times: at 44100 Hz a track of 111720 samples lasts 2.53 s
		// and shows as 2.
		std::string expected;
	} cases[] = {
	        {&flac_decoder_plugin, "s16.flac", "Time: 6\nTitle: All\n" + common},
	        // Virtual tracks last from their offset to the next one, rounded down.
	        {&flac_decoder_plugin, "s16.flac/track_001.flac",
	         "Time: 1\nTitle: All\n" + common + "Track: 1\n"},
	        {&flac_decoder_plugin, "s16.flac/track_002.flac",
	         "Time: 2\nTitle: Second\nTitle: All\nTitle: Two\n" + common + "Track: 2\n"},
	        {&flac_decoder_plugin, "s16.flac/track_003.flac",
	         "Time: 2\nTitle: All\n" + common + "Track: 3\n"},
	        {&flac_decoder_plugin, "s16.flac/track_004.flac",
	         "Time: 0\nTitle: All\n" + common + "Track: 4\n"},
	        {&flac_decoder_plugin, "s24m.flac", "Time: 2\n"},
	        {&flac_decoder_plugin, "s12.flac", "Time: 1\n"},
	        {&flac_decoder_plugin, "s16.raw", "(null)"},
	        {&flac_decoder_plugin, "missing.flac/track_001.flac", "(null)"},
	        {&oggflac_decoder_plugin, "s16m.oga", "Time: 2\nTitle: Ogg\n"},
	        {&oggflac_decoder_plugin, "vorbis.ogg", "(null)"},
	        {&oggflac_decoder_plugin, "s16.flac", "(null)"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(tag_text(c.plugin->tag_dup(fixture(c.path).c_str())), c.expected)
		        << c.plugin->name << " " << c.path;
}

// The update scans a file for tracks and then asks for its tag, or for its tracks' tags:
// one read serves them all, until the thread asks about another file or for the file's
// own tag.
TEST_F(flac_metadata, a_scan_for_tracks_serves_the_tags_that_follow)
{
	const std::string common = "Artist: Artist\nTrack: 3\nDisc: 1\nAlbumArtist: X\n"
	                           "AlbumArtist: Y\nComposer: C\n";
	char *dir = g_dir_make_tmp("qlx-flac-XXXXXX", nullptr);
	ASSERT_NE(dir, nullptr);
	const std::string x = std::string(dir) + "/x.flac", y = std::string(dir) + "/y.flac";
	// ASSERT needs a function returning void and leaves only this lambda, not the test. The length
	// is passed explicitly because FLAC data contains NUL bytes.
	const auto copy = [](const std::string &from, const std::string &to) {
		const std::string bytes = test::read_text(from);
		ASSERT_FALSE(bytes.empty()) << from;
		ASSERT_TRUE(g_file_set_contents(to.c_str(), bytes.data(), gssize(bytes.size()),
		                                nullptr));
	};
	// Fits only files without a cue sheet, for which track 1 has no name. The call matters for
	// what it leaves behind: the metadata it has read.
	const auto scan = [](const std::string &path) {
		EXPECT_EQ(flac_decoder_plugin.container_scan(path.c_str(), 1), nullptr);
	};
	const auto tag_of = [](const std::string &path) {
		return tag_text(flac_decoder_plugin.tag_dup(path.c_str()));
	};
	copy(fixture("s24m.flac"), x); // Time: 2
	copy(fixture("s12.flac"), y);  // Time: 1

	scan(x);
	// The file is swapped behind the scan's back, so the duration tells where a tag came from: 2 s
	// from the scan, 1 s from the disk.
	copy(fixture("s12.flac"), x);
	EXPECT_EQ(tag_of(x), "Time: 2\n"); // what the scan read
	EXPECT_EQ(tag_of(x), "Time: 1\n"); // read again

	copy(fixture("s24m.flac"), x);
	scan(x);
	EXPECT_EQ(tag_of(y), "Time: 1\n");
	// Had the scan of x outlived the question about y, the next tag would still say 2 s.
	copy(fixture("s12.flac"), x);
	EXPECT_EQ(tag_of(x), "Time: 1\n"); // another file came between

	// A container's tracks and their tags, all from the scan of track 1.
	copy(fixture("s16.flac"), x);
	char *first = flac_decoder_plugin.container_scan(x.c_str(), 1);
	EXPECT_STREQ(first, "track_001.flac");
	g_free(first);
	// The new content has no cue sheet, so the name of track 2 can only come from the read made
	// for track 1.
	copy(fixture("s12.flac"), x);
	char *second = flac_decoder_plugin.container_scan(x.c_str(), 2);
	EXPECT_STREQ(second, "track_002.flac");
	g_free(second);
	const std::string track = x + "/track_002.flac";
	EXPECT_EQ(tag_of(track),
	          "Time: 2\nTitle: Second\nTitle: All\nTitle: Two\n" + common + "Track: 2\n");
	// A track's tag does not use up the kept read, as the file's own tag does; asking about y is
	// what drops it here.
	EXPECT_EQ(tag_of(y), "Time: 1\n");
	EXPECT_EQ(tag_of(track), "Time: 0\nTrack: 2\n"); // read again: no cue sheet now

	// Both files go first, since rmdir removes only an empty directory.
	unlink(x.c_str());
	unlink(y.c_str());
	rmdir(dir);
	g_free(dir);
}

// The tag that libFLAC's simple iterator finds in the file: its first STREAMINFO and
// VORBIS_COMMENT blocks, as flac_tag_load makes a tag of them.
std::string iterator_tag_text(const std::string &path)
{
	FLAC__Metadata_SimpleIterator *it = FLAC__metadata_simple_iterator_new();
	struct tag *tag = nullptr;
	// Opened read-only. If this fails, as for a file that is not FLAC, the tag stays null and the
	// result is "(null)".
	if (FLAC__metadata_simple_iterator_init(it, path.c_str(), true, false)) {
		tag = tag_new();
		bool have[FLAC__METADATA_TYPE_UNDEFINED] = {};
		do {
			const FLAC__MetadataType type =
			        FLAC__metadata_simple_iterator_get_block_type(it);
			// The type is compared before it is used as an index, because a file may hold types
			// beyond the end of have. In a do-while loop, continue still runs the condition, so
			// the iterator moves on.
			if ((type != FLAC__METADATA_TYPE_STREAMINFO &&
			     type != FLAC__METADATA_TYPE_VORBIS_COMMENT) ||
			    have[type])
				continue;
			FLAC__StreamMetadata *block = FLAC__metadata_simple_iterator_get_block(it);
			if (block == nullptr)
				continue;
			// Set only once the block could be read, so a block that fails does not count as the
			// first of its type.
			have[type] = true;
			// A whole file's time is rounded to the nearest second, 2.6 s to 3, unlike a virtual
			// track's, which is rounded down.
			if (type == FLAC__METADATA_TYPE_STREAMINFO)
				tag->time = int(double(block->data.stream_info.total_samples) /
				                        block->data.stream_info.sample_rate +
				                0.5);
			else
				flac_vorbis_comments_to_tag(tag, nullptr,
				                            block->data.vorbis_comment);
			// The iterator hands out a block of its own for each call, which the caller must
			// delete.
			FLAC__metadata_object_delete(block);
		} while (FLAC__metadata_simple_iterator_next(it));
		// A duration alone is enough to keep the tag; without items and with the time still
		// negative, nothing usable was found.
		if (tag_is_empty(tag) && tag->time < 0) {
			tag_free(tag);
			tag = nullptr;
		}
	}
	FLAC__metadata_simple_iterator_delete(it);
	return tag_text(tag);
}

// The metadata blocks are walked here and parsed by libFLAC: the tags must be what its
// own iterator finds, wherever the blocks lie and whatever comes between them.
TEST_F(flac_metadata, metadata_is_read_as_libflac_reads_it)
{
	const std::string original = test::read_text(fixture("s16.flac"));
	ASSERT_EQ(original.compare(0, 4, "fLaC"), 0);

	// The blocks as they are in the file (header included), and the audio after them.
	std::vector<std::string> blocks;
	size_t pos = 4;
	bool last = false;
	while (!last) {
		// Unsigned bytes, since a plain char may be negative and would spoil the shifts below.
		const auto *h = reinterpret_cast<const unsigned char *>(original.data() + pos);
		// The top bit of a block's first byte marks the last block; the other seven hold its type.
		last = (h[0] & 0x80) != 0;
		// The length is 24 bits, big-endian, and does not count the 4 header bytes. STREAMINFO has
		// 00 00 22, which is 34, so its block takes 38 bytes.
		const size_t length = 4 + ((h[1] << 16) | (h[2] << 8) | h[3]);
		blocks.push_back(original.substr(pos, length));
		pos += length;
	}
	const std::string audio = original.substr(pos);
	// The cases below pick blocks by index, so a fixture with another layout must stop the test
	// here.
	ASSERT_EQ(blocks.size(), 5u); // STREAMINFO SEEKTABLE VORBIS_COMMENT CUESHEET PADDING

	// Builds a block with the last-block bit clear, which with_last sets where needed. Narrowing
	// to char keeps the low byte of each shift: 40000 is 0x9c40 and gives 00 9c 40.
	const auto block_of = [](unsigned type, const std::string &data) {
		const size_t n = data.size();
		return std::string{char(type), char(n >> 16), char(n >> 8), char(n)} + data;
	};
	// Takes the list by value, so rewriting the flags leaves the shared blocks untouched.
	const auto with_last = [](std::vector<std::string> list) {
		std::string joined = "fLaC";
		for (size_t i = 0; i < list.size(); ++i) {
			// Every block's flag is rewritten, not just the last one's: a flag left over from the
			// block's old place would end the metadata early.
			list[i][0] = char((list[i][0] & 0x7f) | (i + 1 == list.size() ? 0x80 : 0));
			joined += list[i];
		}
		return joined;
	};
	// The content is no valid picture; only its length matters, as the reader has to skip it.
	const std::string picture = block_of(6, std::string(40000, 'p'));
	// The 10-byte ID3v2 header. Its size field holds 7 bits per byte and leaves out the header
	// itself, so the whole tag takes 310 bytes.
	std::string id3(10, '\0');
	id3.replace(0, 3, "ID3");
	id3[3] = 4;
	id3[8] = 2; // 300 bytes: 2 * 128 + 44
	id3[9] = 44;
	id3 += std::string(300, 'i');
	// No vendor, one comment.
	const std::string second_comments =
	        block_of(4, std::string("\0\0\0\0\1\0\0\0\x09\0\0\0TITLE=Zwo", 21));

	const struct {
		const char *name;
		std::string bytes;
		// Whether a tag is expected at all, so that two readers failing alike cannot pass. The cut
		// files stay readable because STREAMINFO, which ends at byte 4 + 4 + 34 = 42, is whole and
		// gives a duration.
		bool readable;
	} cases[] = {
	        {"as encoded", original, true},
	        {"behind an ID3v2 tag", id3 + original, true},
	        // The comments lie beyond the first read of the file.
	        {"behind a picture",
	         with_last({blocks[0], picture, blocks[1], blocks[2], blocks[3], blocks[4]}) +
	                 audio,
	         true},
	        {"two comment blocks", with_last({blocks[0], blocks[2], second_comments}) + audio,
	         true},
	        {"cut in the comments", original.substr(0, 4 + 34 + 4 + 58 + 4 + 100), true},
	        {"cut in a header", original.substr(0, 4 + 34 + 4 + 2), true},
	        {"comments first", with_last({blocks[2], blocks[0]}) + audio, false},
	        {"no blocks", "fLaC", false},
	        {"empty", "", false},
	};

	const unique_gchar dir(g_dir_make_tmp("qlx-flac-XXXXXX", nullptr));
	ASSERT_NE(dir, nullptr);
	const std::string path = std::string(dir.get()) + "/x.flac";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case reuses the same path, so a tag kept from the case before would show up as a
		// mismatch wherever the two differ.
		ASSERT_TRUE(g_file_set_contents(path.c_str(), c.bytes.data(),
		                                gssize(c.bytes.size()), nullptr));
		const std::string expected = iterator_tag_text(path);
		EXPECT_EQ(expected != "(null)", c.readable) << expected;
		EXPECT_EQ(tag_text(flac_tag_load(path.c_str(), nullptr)), expected);
	}

	// The cue sheet behind the picture names the same tracks.
	ASSERT_TRUE(g_file_set_contents(path.c_str(), cases[2].bytes.data(),
	                                gssize(cases[2].bytes.size()), nullptr));
	// Reads the file just written from cases[2], so the picture case must stay third in the table.
	const unique_gchar track(flac_cue_track(path.c_str(), 1));
	EXPECT_STREQ(track.get(), "track_001.flac");
	EXPECT_EQ(tag_text(flac_vtrack_tag_dup((path + "/track_002.flac").c_str())),
	          "Time: 2\nTitle: Second\nTitle: All\nTitle: Two\nArtist: Artist\nTrack: 3\n"
	          "Disc: 1\nAlbumArtist: X\nAlbumArtist: Y\nComposer: C\nTrack: 2\n");
	unlink(path.c_str());
	g_rmdir(dir.get());
}

TEST_F(flac_metadata, unreadable_metadata_is_logged_at_debug_level)
{
	// Declared before the handler that gets its address, and it must outlive the handler's
	// registration.
	std::vector<std::string> messages;
	const guint handler = g_log_set_handler(
	        "flac", GLogLevelFlags(G_LOG_LEVEL_MASK),
	        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
		        // The lambda captures nothing, as it has to convert to a plain C function pointer;
		        // the vector comes in through the data argument.
		        static_cast<std::vector<std::string> *>(data)->emplace_back(message);
	        },
	        &messages);

	const std::string raw = fixture("s16.raw"), missing = fixture("missing.flac");
	EXPECT_EQ(flac_decoder_plugin.tag_dup(raw.c_str()), nullptr);
	EXPECT_EQ(flac_tag_load(missing.c_str(), nullptr), nullptr);
	// Removed before the comparison, so nothing logged later can reach the vector.
	g_log_remove_handler("flac", handler);

	// Comparing the whole vector also checks that each failed read logs exactly one message, in
	// the order of the calls.
	EXPECT_EQ(messages,
	          (std::vector<std::string>{
	                  "Reading '" + raw +
	                          "' metadata gave the following error: not a FLAC file\n",
	                  "Reading '" + missing +
	                          "' metadata gave the following error: error opening file\n"}));
}

} // namespace
} // namespace qlx
