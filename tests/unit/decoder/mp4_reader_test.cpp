// mp4_reader_test.cpp — the MP4 reader on files that ffmpeg and mutagen wrote (checked
// against ffprobe's packet list of the same file) and on small files built here box by
// box, whole and with every kind of size, count and offset that does not fit.
#include "decoder/mp4_reader.h"

#include "unit/decoder/aac_fixtures.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <neaacdec.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qlx::test {
namespace {

// An input in memory; without `seekable` it moves forward by reading only.
struct memory_file {
	std::string bytes;
	bool seekable = true;
	bool announce_size = true;
	// Stays at or below bytes.size(): a read adds no more than what is left, and a seek past the
	// end is refused. Whoever replaces `bytes` must set it back to 0.
	size_t position = 0;
	size_t piece = 1000; // at most this much per read, as a network stream serves
	unsigned seeks = 0;

	static size_t read(void *user_data, void *buffer, size_t length)
	{
		auto *m = static_cast<memory_file *>(user_data);
		// The smallest of the request, the piece and the bytes left. At the end of the data it is
		// 0, and the read returns 0. The subtraction cannot wrap as long as the position lies
		// within the data.
		const size_t n = std::min({length, m->piece, m->bytes.size() - m->position});
		memcpy(buffer, m->bytes.data() + m->position, n);
		m->position += n;
		return n;
	}

	static int seek(void *user_data, uint64_t position)
	{
		auto *m = static_cast<memory_file *>(user_data);
		// A position equal to the size is accepted and leaves nothing to read. A refused seek
		// changes neither the position nor the count.
		if (!m->seekable || position > m->bytes.size())
			return -1;
		++m->seeks;
		m->position = size_t(position);
		return 0;
	}

	mp4_file *open()
	{
		mp4_callbacks cb;
		cb.read = read;
		cb.seek = seek;
		// The reader works on this object through a raw pointer, so the memory_file must stay in
		// place and outlive the mp4_file. The tests declare the input first, which destroys it
		// last.
		cb.user_data = this;
		// -1 stands for an unknown length; the reader then learns where the input ends only from
		// its reads.
		cb.size = announce_size ? int64_t(bytes.size()) : -1;
		return mp4_open_read(cb);
	}
};

// Lets a unique_ptr close the reader when a test ends or an ASSERT leaves it early. unique_ptr
// does not call its deleter for null, so a failed open needs no special case.
struct closer {
	void operator()(mp4_file *f) const { mp4_close(f); }
};
using owned_mp4 = std::unique_ptr<mp4_file, closer>;

std::vector<std::pair<std::string, std::string>> items_of(const mp4_file &f)
{
	// A list of pairs and not a map: the order in the file is part of what is compared, and a name
	// may occur twice, as the two artists of mutagen_tags.m4a do.
	std::vector<std::pair<std::string, std::string>> items;
	for (unsigned i = 0; i < mp4_meta_get_num_items(f); ++i) {
		const char *name, *value;
		EXPECT_TRUE(mp4_meta_get_by_index(f, i, &name, &value));
		items.emplace_back(name, value);
	}
	return items;
}

TEST(mp4_reader, sample_tables_of_ffmpeg_files_match_ffprobe)
{
	const struct {
		const char *name;
		uint32_t rate;
		uint8_t channels;
		int64_t duration; // of the source, in samples
	} cases[] = {
	        {"s44.m4a", 44100, 2, 88200},
	        {"front.m4a", 44100, 2, 88200},
	        // libfaad announces mono as stereo: parametric stereo may turn up later.
	        {"m48.m4a", 48000, 2, 72000},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		memory_file input{aac_bytes(c.name)};
		const owned_mp4 f(input.open());
		ASSERT_NE(f, nullptr);

		ASSERT_EQ(mp4_total_tracks(*f), 1u);
		EXPECT_EQ(mp4_get_track_type(*f, 0), MP4_TRACK_AUDIO);
		// The time scale of these files is the sample rate, so the durations below are counts of
		// samples per channel: 88200 at 44100 Hz is 2 s.
		EXPECT_EQ(mp4_time_scale(*f, 0), int32_t(c.rate));
		// The edit skips the encoder's 1024 samples of priming.
		EXPECT_EQ(mp4_get_track_duration_use_offsets(*f, 0), c.duration);

		const uint8_t *config;
		size_t size;
		ASSERT_TRUE(mp4_get_decoder_config(*f, 0, &config, &size));
		NeAACDecHandle aac = NeAACDecOpen();
		unsigned long rate = 0;
		unsigned char channels = 0;
		// libfaad takes a pointer to non-const bytes, hence the cast. A negative result means that
		// it refuses the configuration; otherwise it fills in the rate and the channels checked
		// below.
		EXPECT_GE(NeAACDecInit2(aac, const_cast<uint8_t *>(config), (unsigned long)size,
		                        &rate, &channels),
		          0);
		NeAACDecClose(aac);
		EXPECT_EQ(rate, c.rate);
		EXPECT_EQ(channels, c.channels);

		const std::vector<aac_packet> packets = packets_of(c.name);
		// Fatal when it fails, because the loop below uses one index for both the reader's samples
		// and the packet list.
		ASSERT_EQ(mp4_num_samples(*f, 0), packets.size());
		std::vector<uint8_t> data;
		for (uint32_t i = 0; i < packets.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(mp4_get_sample_duration(*f, 0, i), packets[i].duration);
			EXPECT_EQ(mp4_get_sample_offset(*f, 0, i), 0);
			ASSERT_TRUE(mp4_read_sample(*f, 0, i, data));
			// The packet list gives position and size in the file, so the expected bytes are cut
			// straight from the input, without going through the reader's own tables.
			EXPECT_EQ(std::string(data.begin(), data.end()),
			          input.bytes.substr(packets[i].pos, packets[i].size));
		}

		// Out of range.
		const uint32_t n = uint32_t(packets.size());
		EXPECT_EQ(mp4_get_sample_duration(*f, 0, n), -1);
		EXPECT_FALSE(mp4_read_sample(*f, 0, n, data));
		EXPECT_EQ(mp4_get_track_type(*f, 1), MP4_TRACK_UNKNOWN);
		EXPECT_EQ(mp4_num_samples(*f, 1), 0u);

		// Backwards, after the sequential reads.
		ASSERT_TRUE(mp4_read_sample(*f, 0, 3, data));
		EXPECT_EQ(std::string(data.begin(), data.end()),
		          input.bytes.substr(packets[3].pos, packets[3].size));
	}
}

TEST(mp4_reader, metadata_items_written_by_ffmpeg_and_mutagen)
{
	using items = std::vector<std::pair<std::string, std::string>>;
	// Lists are compared as sequences, duplicates included. A number stored with its total comes
	// out as two items: track 3 of 12 gives "track" and "totaltracks".
	const struct {
		const char *name;
		items expected;
	} cases[] = {
	        {"ffmpeg_tags.m4a",
	         {{"title", "Title F"},
	          {"artist", "Artist F"},
	          {"album_artist", "Album Artist F"},
	          {"writer", "Composer F"},
	          {"album", "Album F"},
	          {"date", "2001"},
	          {"tool", "Lavf59.27.100"},
	          {"comment", "Comment F"},
	          {"genre", "Genre F"},
	          {"track", "3"},
	          {"totaltracks", "12"},
	          {"disc", "1"},
	          {"totaldiscs", "2"}}},
	        {"mutagen_tags.m4a",
	         {{"title", "Title M"},
	          {"artist", "Artist M1"},
	          {"artist", "Artist M2"},
	          {"writer", "Composer M"},
	          {"album", "Album M"},
	          {"genre", "Genre M"},
	          {"track", "5"},
	          {"totaltracks", "9"},
	          {"disc", "2"},
	          {"totaldiscs", "3"},
	          {"date", "1999-12-31"},
	          {"tool", "Lavf59.27.100"},
	          {"mood", "calm"},
	          {"comment", "Comment M"},
	          {"album_artist", "Album Artist M"}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		memory_file input{aac_bytes(c.name)};
		const owned_mp4 f(input.open());
		ASSERT_NE(f, nullptr);
		items got = items_of(*f);
		// The tool's version is ffmpeg's, whichever it is.
		for (auto &[name, value] : got)
			if (name == "tool" && g_str_has_prefix(value.c_str(), "Lavf"))
				value = "Lavf59.27.100";
		EXPECT_EQ(got, c.expected);
	}
}

// Small files built box by box.
std::string be(uint64_t v, int bytes)
{
	// Big-endian, highest byte first: be(1500, 4) gives 00 00 05 DC. A value too wide for the
	// field loses its high bytes without notice. Widths above 8 serve as zero padding, and the
	// test for i < 8 is needed there, since shifting a 64-bit value by 64 or more is undefined.
	std::string s;
	for (int i = bytes - 1; i >= 0; --i)
		s += i < 8 ? char((v >> (8 * i)) & 0xFF) : '\0';
	return s;
}

// The size field counts its own four bytes and the four of the type: a body of 12 bytes gives 20.
// The type must have exactly four characters, which is not checked here.
std::string box(const std::string &type, const std::string &body)
{
	return be(8 + body.size(), 4) + type + body;
}

// The body of a box that starts with a version byte and three bytes of flags, all flags 0. It adds
// no size or type, so the result still has to go through box().
std::string full(unsigned version, const std::string &body)
{
	return be(version, 1) + std::string(3, '\0') + body;
}

std::string descriptor(uint8_t tag, const std::string &body)
{
	// The length in the four-byte form some writers use.
	const size_t n = body.size();
	// Seven bits of the length per byte, with the top bit set on all but the last. A body of 2
	// bytes gives 80 80 80 02, one of 300 gives 80 80 82 2C. Lengths from 2^28 on do not fit.
	return std::string(1, char(tag)) + char(0x80 | ((n >> 21) & 0x7F)) +
	       char(0x80 | ((n >> 14) & 0x7F)) + char(0x80 | ((n >> 7) & 0x7F)) + char(n & 0x7F) +
	       body;
}

// Describes one file for build(). The defaults give a valid file of ten samples: the time runs (6
// + 4), the sizes and the chunk runs agree on that number, so a test that changes one of them must
// change the others too, unless the mismatch is what it tests.
struct mp4_spec {
	bool moov_first = true;
	uint32_t time_scale = 1000;
	unsigned mdhd_version = 0;
	// Goes into the media header as it stands. The time table adds up to 1400 (6 × 100 + 4 × 200),
	// so an expected duration of 1500 can come only from the header.
	uint64_t duration = 1500;
	// Without a value no edit list is written. -1 marks an empty edit.
	std::optional<int64_t> edit_media_time;
	unsigned elst_version = 0;
	std::string handler = "soun";
	std::string config = "\x12\x10";
	// (count, delta) and (count, offset)
	std::vector<std::pair<uint32_t, uint32_t>> stts = {{6, 100}, {4, 200}};
	// When empty, the box is left out altogether.
	std::vector<std::pair<uint32_t, uint32_t>> ctts;
	unsigned ctts_version = 0;
	std::vector<uint32_t> sizes = {5, 7, 1, 9, 4, 4, 12, 3, 8, 2};
	uint32_t constant_size = 0; // when set, every sample has this size
	// (first chunk from 1, samples per chunk): chunks of 3, 3, 2 and 2 samples
	std::vector<std::pair<uint32_t, uint32_t>> stsc = {{1, 3}, {3, 2}};
	bool co64 = false;
	std::string ilst;
	std::string extra_stbl; // appended to the sample table box
	// Counts written in place of the true ones.
	std::optional<uint32_t> stts_count, ctts_count, stsz_count, stsc_count, stco_count;
	std::optional<uint64_t> chunk_offset_bias;            // added to every chunk offset
	std::vector<std::pair<size_t, uint32_t>> table_sizes; // (sample, size) in the table only
	// Runs last, on the complete bytes. Box sizes and chunk offsets are not worked out again, so a
	// patch that inserts bytes shifts what follows it.
	std::function<void(std::string &)> patch;             // of the finished file
};

// The size of the bytes really laid down. It ignores `table_sizes`, so a false entry in the size
// table leaves the media data and the chunk offsets as they were.
uint32_t sample_size(const mp4_spec &s, size_t i)
{
	return s.constant_size != 0 ? s.constant_size : s.sizes[i];
}

size_t sample_total(const mp4_spec &s)
{
	// With a constant size the list of sizes is not used, and the number is fixed at the ten
	// samples that the default time table covers.
	return s.constant_size != 0 ? 10 : s.sizes.size();
}

// Chunk k holds these samples; chunks are 3 bytes apart in the media data.
std::vector<std::vector<size_t>> chunk_layout(const mp4_spec &s)
{
	// A run covers the chunks from its first one up to the next run's first; the last run goes on
	// until the samples are used up. The default {1, 3}, {3, 2} gives chunks 0 and 1 three samples
	// each and chunks 2 and 3 two each.
	std::vector<std::vector<size_t>> chunks;
	size_t sample = 0;
	for (size_t r = 0; r < s.stsc.size() && sample < sample_total(s); ++r) {
		// A run without samples would never use any up, and the loop below would count through up
		// to 2^32 empty chunks.
		if (s.stsc[r].second == 0)
			continue;
		const uint32_t end = r + 1 < s.stsc.size() ? s.stsc[r + 1].first - 1 : UINT32_MAX;
		// Broken runs end here without harm to the builder: a first chunk of 0 wraps to
		// UINT32_MAX, which is not below `end`, and for {2, 3}, {1, 2} the first run starts at 1
		// with an end of 0. Neither run yields a chunk.
		for (uint32_t c = s.stsc[r].first - 1; c < end && sample < sample_total(s); ++c) {
			std::vector<size_t> chunk;
			for (uint32_t k = 0; k < s.stsc[r].second && sample < sample_total(s); ++k)
				chunk.push_back(sample++);
			chunks.push_back(chunk);
		}
	}
	return chunks;
}

// One letter per sample, repeated: sample 0 is "aaaaa", sample 3 is "ddddddddd". A read from the
// wrong place or of the wrong length therefore shows up in a comparison.
std::string sample_bytes(const mp4_spec &s, size_t i)
{
	return std::string(sample_size(s, i), char('a' + i));
}

// `mdat_data` is the file position of the first byte inside the media data box. It affects only
// the values of the chunk offsets, never the size of the result, and build() depends on that.
std::string moov_box(const mp4_spec &s, uint64_t mdat_data)
{
	// The descriptors nest, 3 around 4 around 5, and the innermost holds the configuration bytes
	// that mp4_get_decoder_config looks for.
	const std::string esds = box(
	        "esds",
	        full(0, descriptor(3, be(1, 2) + be(0, 1) +
	                                      descriptor(4, be(0x40, 1) + be(0x15, 1) + be(0, 3) +
	                                                            be(128000, 4) + be(128000, 4) +
	                                                            descriptor(5, s.config)))));
	// The sample rate field is 16.16 fixed point, so the time scale is moved up by 16 bits: 1000
	// becomes 0x03E80000.
	const std::string mp4a = box(
	        "mp4a", std::string(6, '\0') + be(1, 2) + std::string(8, '\0') + be(2, 2) +
	                        be(16, 2) + be(0, 4) + be(uint64_t(s.time_scale) << 16, 4) + esds);
	const std::string stsd = box("stsd", full(0, be(1, 4) + mp4a));

	std::string stts;
	for (const auto &[count, delta] : s.stts)
		stts += be(count, 4) + be(delta, 4);
	// A count set in the spec replaces only the count field. The entries and the box size stay
	// true: with a count of 1000 the table claims 8000 bytes while its box holds the 16 of two
	// entries.
	std::string stbl =
	        stsd + box("stts", full(0, be(s.stts_count.value_or(s.stts.size()), 4) + stts));
	if (!s.ctts.empty()) {
		std::string ctts;
		for (const auto &[count, offset] : s.ctts)
			ctts += be(count, 4) + be(offset, 4);
		stbl += box("ctts", full(s.ctts_version,
		                         be(s.ctts_count.value_or(s.ctts.size()), 4) + ctts));
	}

	std::string sizes;
	if (s.constant_size == 0) {
		// A copy, so that the false sizes reach the table only.
		std::vector<uint32_t> table = s.sizes;
		for (const auto &[i, size] : s.table_sizes)
			table[i] = size;
		for (uint32_t size : table)
			sizes += be(size, 4);
	}
	// A constant size other than 0 takes the place of the table, which is then left out; the count
	// is written either way.
	stbl += box("stsz", full(0, be(s.constant_size, 4) +
	                                    be(s.stsz_count.value_or(sample_total(s)), 4) + sizes));

	std::string stsc;
	// The third number of a run is the sample description it uses, counted from 1; the only one is
	// the mp4a entry above.
	for (const auto &[first, per_chunk] : s.stsc)
		stsc += be(first, 4) + be(per_chunk, 4) + be(1, 4);
	stbl += box("stsc", full(0, be(s.stsc_count.value_or(s.stsc.size()), 4) + stsc));

	std::string offsets;
	uint64_t position = mdat_data + s.chunk_offset_bias.value_or(0);
	const auto chunks = chunk_layout(s);
	for (const auto &chunk : chunks) {
		// Steps over the three filler bytes that build() puts before each chunk; both places must
		// use the same number. By default the chunks start 3, 19, 39 and 57 bytes into the media
		// data.
		position += 3;
		offsets += be(position, s.co64 ? 8 : 4);
		for (size_t i : chunk)
			position += sample_size(s, i);
	}
	stbl += box(s.co64 ? "co64" : "stco",
	            full(0, be(s.stco_count.value_or(chunks.size()), 4) + offsets));
	stbl += s.extra_stbl;

	// Version 1 widens the two time stamps and the duration from four to eight bytes each; the
	// time scale stays at four.
	const std::string mdhd =
	        s.mdhd_version == 1 ? box("mdhd", full(1, be(0, 16) + be(s.time_scale, 4) +
	                                                          be(s.duration, 8) + be(0, 4)))
	                            : box("mdhd", full(0, be(0, 8) + be(s.time_scale, 4) +
	                                                          be(s.duration, 4) + be(0, 4)));
	const std::string hdlr = box("hdlr", full(0, be(0, 4) + s.handler + std::string(13, '\0')));
	const std::string mdia = box("mdia", mdhd + hdlr + box("minf", box("stbl", stbl)));

	std::string trak = box("tkhd", full(0, std::string(80, '\0')));
	if (s.edit_media_time) {
		// Only the duration and the media time grow to eight bytes in version 1. In version 0 a
		// media time of -1 is written as FF FF FF FF.
		const std::string entry =
		        s.elst_version == 1 ? be(1000, 8) + be(uint64_t(*s.edit_media_time), 8)
		                            : be(1000, 4) + be(uint32_t(*s.edit_media_time), 4);
		trak += box("edts",
		            box("elst", full(s.elst_version, be(1, 4) + entry + be(0x10000, 4))));
	}
	trak += mdia;

	std::string moov = box("mvhd", full(0, std::string(96, '\0'))) + box("trak", trak);
	if (!s.ilst.empty())
		moov += box("udta",
		            box("meta", full(0, box("hdlr", full(0, be(0, 4) + "mdirappl" +
		                                                            std::string(9, '\0'))) +
		                                        box("ilst", s.ilst))));
	return box("moov", moov);
}

std::string build(const mp4_spec &s)
{
	std::string media;
	for (const auto &chunk : chunk_layout(s)) {
		// Filler before each chunk. No sample contains these bytes, so a chunk offset that is a
		// little too low is noticed.
		media += "\xFF\xFE\xFD";
		for (size_t i : chunk)
			media += sample_bytes(s, i);
	}
	const std::string ftyp = box("ftyp", "M4A " + be(0, 4) + "M4A isom");
	const std::string mdat = box("mdat", media);

	std::string file;
	if (s.moov_first) {
		// With the movie box first, the chunk offsets depend on the size of the box that holds
		// them. It is built once with position 0 just to measure it, then again with the real
		// position. This works because offsets have a fixed width. The 8 is the header of the
		// media data box.
		const size_t moov_size = moov_box(s, 0).size();
		file = ftyp + moov_box(s, ftyp.size() + moov_size + 8) + mdat;
	} else {
		// The media data comes right after the file type box of 24 bytes and its own header of 8,
		// so it starts at 32.
		file = ftyp + mdat + moov_box(s, ftyp.size() + 8);
	}
	if (s.patch)
		s.patch(file);
	return file;
}

// Every sample's bytes through the reader, in order; stops at the first failure.
std::vector<std::string> read_all(mp4_file &f)
{
	std::vector<std::string> samples;
	std::vector<uint8_t> data;
	for (uint32_t i = 0; i < mp4_num_samples(f, 0); ++i) {
		if (!mp4_read_sample(f, 0, i, data))
			break;
		samples.emplace_back(data.begin(), data.end());
	}
	return samples;
}

std::vector<std::string> expected_samples(const mp4_spec &s, size_t n)
{
	std::vector<std::string> samples;
	for (size_t i = 0; i < n; ++i)
		samples.push_back(sample_bytes(s, i));
	return samples;
}

TEST(mp4_reader, built_files_are_read_whole_over_any_input)
{
	// The expected duration is that of the media header less the media time of the edit: 1500 −
	// 100 = 1400. A version 0 header with all bits set counts as unknown and gives -1.
	const struct {
		const char *name;
		std::function<void(mp4_spec &)> change;
		bool seekable;
		bool announce_size;
		int64_t duration; // with offsets
	} cases[] = {
	        {"plain", [](mp4_spec &) {}, true, true, 1500},
	        {"movie box last", [](mp4_spec &s) { s.moov_first = false; }, true, true, 1500},
	        {"forward only, size unknown", [](mp4_spec &) {}, false, false, 1500},
	        {"64-bit chunk offsets and media header",
	         [](mp4_spec &s) {
		         s.co64 = true;
		         // Needed for the duration below: the four-byte field of version 0 would keep only
		         // its low 32 bits, which are all 0.
		         s.mdhd_version = 1;
		         s.duration = 0x100000000ull;
		         s.edit_media_time = 700;
	         },
	         true, true, 0x100000000ll - 700},
	        {"edit of version 1, constant sizes",
	         [](mp4_spec &s) {
		         s.edit_media_time = 700;
		         s.elst_version = 1;
		         s.constant_size = 6;
		         s.duration = 0x100000000ull;
		         s.mdhd_version = 1;
	         },
	         true, true, 0x100000000ll - 700},
	        {"edit of version 0", [](mp4_spec &s) { s.edit_media_time = 100; }, true, true,
	         1400},
	        {"an empty edit moves nothing", [](mp4_spec &s) { s.edit_media_time = -1; }, true,
	         true, 1500},
	        {"unknown duration", [](mp4_spec &s) { s.duration = UINT32_MAX; }, true, true, -1},
	        {"one sample per chunk",
	         [](mp4_spec &s) {
		         // Ten chunks of one sample, so each sample has a chunk offset of its own and
		         // filler in front of it.
		         s.stsc = {{1, 1}};
	         },
	         true, true, 1500},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mp4_spec s;
		c.change(s);
		memory_file input{build(s)};
		input.seekable = c.seekable;
		input.announce_size = c.announce_size;
		const owned_mp4 f(input.open());
		ASSERT_NE(f, nullptr);

		EXPECT_EQ(mp4_time_scale(*f, 0), 1000);
		EXPECT_EQ(mp4_get_track_duration_use_offsets(*f, 0), c.duration);
		ASSERT_EQ(mp4_num_samples(*f, 0), 10u);
		for (uint32_t i = 0; i < 10; ++i)
			EXPECT_EQ(mp4_get_sample_duration(*f, 0, i), i < 6 ? 100 : 200) << i;
		EXPECT_EQ(read_all(*f), expected_samples(s, 10));
		if (!c.seekable) {
			EXPECT_EQ(input.seeks, 0u);
		}
	}
}

TEST(mp4_reader, composition_offsets_and_track_types)
{
	mp4_spec s;
	// Runs of count and offset: one sample with 1024, two with 0, seven with 3, which covers all
	// ten.
	s.ctts = {{1, 1024}, {2, 0}, {7, 3}};
	s.handler = "vide";
	memory_file input{build(s)};
	owned_mp4 f(input.open());
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(mp4_get_track_type(*f, 0), MP4_TRACK_VIDEO);
	const int32_t offsets[] = {1024, 0, 0, 3, 3, 3, 3, 3, 3, 3};
	for (uint32_t i = 0; i < 10; ++i)
		EXPECT_EQ(mp4_get_sample_offset(*f, 0, i), offsets[i]) << i;

	// Version 1 offsets are signed; a table shorter than the samples leaves 0.
	s.ctts = {{1, uint32_t(-5)}, {2, 7}};
	s.ctts_version = 1;
	s.handler = "odsm";
	input.bytes = build(s);
	// The first reader has moved the position; without this the new one would start somewhere
	// inside the new file instead of at its first box.
	input.position = 0;
	// The new reader is opened before reset() closes the old one, so for a moment both exist on
	// the same input.
	f.reset(input.open());
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(mp4_get_track_type(*f, 0), MP4_TRACK_SYSTEM);
	EXPECT_EQ(mp4_get_sample_offset(*f, 0, 0), -5);
	EXPECT_EQ(mp4_get_sample_offset(*f, 0, 2), 7);
	// The runs cover 1 + 2 samples, so sample 3 is the first without an entry.
	EXPECT_EQ(mp4_get_sample_offset(*f, 0, 3), 0);
}

std::string item(const std::string &type, uint32_t data_type, const std::string &value)
{
	// The value follows the data type and four further bytes, here 0, inside a "data" box of its
	// own.
	return box(type, box("data", be(data_type, 4) + be(0, 4) + value));
}

TEST(mp4_reader, metadata_values_of_every_layout)
{
	mp4_spec s;
	// gnre counts from 1, so 18 means genre 17, Rock, and 0 gives no item. Some type names are
	// split after \xA9 because a hex escape takes in every hex digit that follows: the A of ART or
	// the a of alb would become part of it. The freeform item is expected under its name in lower
	// case, and dropped items leave no gap in the indexes.
	s.ilst = item("\xA9nam", 1, "T") + item("gnre", 0, be(18, 2)) + // ID3v1 genre 17
	         item("gnre", 0, be(0, 2)) +                            // none
	         item("tmpo", 21, be(120, 2)) + item("cpil", 21, be(1, 1)) +
	         item("xneg", 21, be(0xFF, 1)) + // not a known item
	         item("\xA9"
	              "ART",
	              1, "bad \xC3") + // not UTF-8: dropped
	         item("\xA9"
	              "alb",
	              1, std::string("nul\0in", 6)) + // dropped
	         box("----", box("mean", full(0, "com.apple.iTunes")) +
	                             box("name", full(0, "ARTIST")) +
	                             box("data", be(1, 4) + be(0, 4) + "Free")) +
	         item("trkn", 0, be(0, 2) + be(4, 2) + be(0, 2) + be(0, 2)) + // no total
	         box("\xA9wrt", be(99, 4) + "junk") + // a child that does not fit
	         item("\xA9"
	              "day",
	              1, "2020");
	memory_file input{build(s)};
	const owned_mp4 f(input.open());
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(items_of(*f), (std::vector<std::pair<std::string, std::string>>{
	                                {"title", "T"},
	                                {"genre", "Rock"},
	                                {"tempo", "120"},
	                                {"compilation", "1"},
	                                {"artist", "Free"},
	                                {"track", "4"},
	                                {"date", "2020"},
	                        }));
	const char *name, *value;
	// Seven items were kept, so index 7 is the first one past the end.
	EXPECT_FALSE(mp4_meta_get_by_index(*f, 7, &name, &value));
}

// Writes v at the position of the first `marker` plus `offset`.
std::function<void(std::string &)> put_at(const std::string &marker, size_t offset, uint32_t v)
{
	// Captures by copy: the function is stored in the spec and runs after the arguments of put_at
	// are gone.
	return [=](std::string &file) {
		const size_t at = file.find(marker);
		// Leaves the lambda when the marker is missing, before a position of npos is used.
		// ASSERT_NE needs a function that returns void, as this one does.
		ASSERT_NE(at, std::string::npos) << marker;
		// An offset of -4 arrives as a huge size_t, and the sum wraps round to four bytes before
		// the marker: the size field of the box whose type is the marker. For "esds", 8 skips
		// type, version and flags and lands on the first descriptor. The file keeps its length.
		file.replace(at + offset, 4, be(v, 4));
	};
}

TEST(mp4_reader, sizes_counts_and_offsets_that_do_not_fit_are_refused)
{
	const uint64_t big = uint64_t(1) << 40;
	// A table that does not fit costs the track its samples, not the file: it still opens, with 0
	// samples. Where tables merely disagree, the smallest number holds: two chunks of three
	// samples leave 6. Offsets and sizes beyond the file still count as samples but fail when
	// read.
	const struct {
		const char *name;
		std::function<void(mp4_spec &)> change;
		bool opens;
		uint32_t samples;   // usable
		uint32_t readable;  // of them, in order
		bool config = true; // the decoder configuration is found
		int forward = -1;   // readable over a forward-only input, when not `readable`
	} cases[] = {
	        {"time table longer than its box", [](mp4_spec &s) { s.stts_count = 1000; }, true,
	         0, 0},
	        {"time table of huge count", [](mp4_spec &s) { s.stts_count = 0xFFFFFFFF; }, true,
	         0, 0},
	        {"offset table longer than its box",
	         [](mp4_spec &s) {
		         s.ctts = {{10, 1}};
		         // The box holds one entry and claims three.
		         s.ctts_count = 3;
	         },
	         true, 0, 0},
	        {"size table longer than its box", [](mp4_spec &s) { s.stsz_count = 11; }, true, 0,
	         0},
	        {"chunk table longer than its box", [](mp4_spec &s) { s.stsc_count = 5; }, true, 0,
	         0},
	        {"chunk offsets longer than their box", [](mp4_spec &s) { s.stco_count = 400; },
	         true, 0, 0},
	        {"chunk runs counted from 0",
	         [](mp4_spec &s) {
		         s.stsc = {{0, 3}};
	         },
	         true, 0, 0},
	        {"chunk runs out of order",
	         [](mp4_spec &s) {
		         s.stsc = {{2, 3}, {1, 2}};
	         },
	         true, 0, 0},
	        {"a duration beyond 31 bits",
	         [](mp4_spec &s) {
		         // One more than the largest int32_t.
		         s.stts = {{10, 0x80000000u}};
	         },
	         true, 0, 0},
	        {"fewer timed samples than sized",
	         [](mp4_spec &s) {
		         s.stts = {{7, 100}};
	         },
	         true, 7, 7},
	        {"fewer chunks than samples", [](mp4_spec &s) { s.stco_count = 2; }, true, 6, 6},
	        {"a chunk run beyond the chunks",
	         [](mp4_spec &s) {
		         // The first run would last to chunk 29, but at three samples each the ten samples
		         // end in the fourth chunk, so the second run is never reached.
		         s.stsc = {{1, 3}, {30, 2}};
	         },
	         true, 10, 10},
	        {"chunks of no samples",
	         [](mp4_spec &s) {
		         s.stsc = {{1, 0}};
	         },
	         true, 0, 0},
	        {"chunks beyond the file", [](mp4_spec &s) { s.chunk_offset_bias = 100000; }, true,
	         10, 0},
	        {"64-bit chunks beyond any file",
	         [](mp4_spec &s) {
		         // The bias below needs 64-bit offsets; four-byte ones would drop it.
		         s.co64 = true;
		         s.chunk_offset_bias = uint64_t(1) << 62;
	         },
	         true, 10, 0},
	        {"a sample beyond the file",
	         [](mp4_spec &s) {
		         // The last sample, so the nine before it must still be readable.
		         s.table_sizes = {{9, 100000}};
	         },
	         true, 10, 9},
	        {"a sample of 2 GiB",
	         [](mp4_spec &s) {
		         // Samples 0 to 3 come before it and are read; read_all stops at the failure, so
		         // the samples after it are not counted.
		         s.table_sizes = {{4, 0x7FFFFFFF}};
	         },
	         true, 10, 4},
	        {"a time scale of 0", [](mp4_spec &s) { s.time_scale = 0; }, true, 10, 10},
	        {"a sample table box that overruns its parent",
	         [](mp4_spec &s) { s.patch = put_at("stbl", -4, 0x7FFF); }, true, 0, 0, false},
	        {"a descriptor longer than its box",
	         [](mp4_spec &s) { s.patch = put_at("esds", 8, 0x037F7F7F); }, true, 10, 10, false},
	        {"no track at all", [](mp4_spec &s) { s.patch = put_at("trak", 0, 0x7472616C); },
	         false, 0, 0, false},
	        {"a movie box beyond the file",
	         [](mp4_spec &s) { s.patch = put_at("moov", -4, 0x7FFFFFF0); }, false, 0, 0, false},
	        {"a box smaller than its header",
	         [](mp4_spec &s) { s.patch = put_at("ftyp", -4, 4); }, false, 0, 0, false},
	        {"a large size beyond the file",
	         [big](mp4_spec &s) {
		         s.patch = [big](std::string &file) {
			         // A size of 1 says that the real size follows the type as eight bytes, which
			         // the next line inserts behind the eight-byte header.
			         file.replace(0, 4, be(1, 4));
			         file.insert(8, be(big, 8));
		         };
	         },
	         false, 0, 0, false},
	        {"a movie box running to the end",
	         [](mp4_spec &s) {
		         // A size of 0 means that the box runs to the end of the file, which fits only the
		         // last box. Over a forward-only input the media data has gone by before the
		         // tables are known, so all ten samples are listed and none can be read.
		         s.moov_first = false;
		         s.patch = put_at("moov", -4, 0);
	         },
	         true, 10, 10, true, 0}, // the media data lies behind
	};

	for (const auto &c : cases) {
		for (const bool seekable : {true, false}) {
			SCOPED_TRACE(std::string(c.name) + (seekable ? "" : ", forward only"));
			mp4_spec s;
			c.change(s);
			memory_file input{build(s)};
			input.seekable = seekable;
			// The forward-only round also withholds the size, so there an offset or a size beyond
			// the end can be noticed only when the bytes run out.
			input.announce_size = seekable;
			const owned_mp4 f(input.open());
			ASSERT_EQ(f != nullptr, c.opens);
			if (f == nullptr)
				continue;
			EXPECT_EQ(mp4_num_samples(*f, 0), c.samples);
			if (seekable || c.forward < 0) {
				EXPECT_EQ(read_all(*f).size(), c.readable);
			} else {
				EXPECT_EQ(read_all(*f).size(), size_t(c.forward));
			}
			const uint8_t *config;
			size_t size;
			// Checked for files whose tables were refused as well: the configuration comes from
			// the sample description, so a bad table next to it does not take it away.
			EXPECT_EQ(mp4_get_decoder_config(*f, 0, &config, &size), c.config);
			// A scale of 0 is reported as -1, while the samples and the configuration stay
			// available.
			if (std::string(c.name) == "a time scale of 0") {
				EXPECT_EQ(mp4_time_scale(*f, 0), -1);
			}
		}
	}
}

} // namespace
} // namespace qlx::test
