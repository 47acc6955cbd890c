// mp4_reader.cpp — the MP4 container reader: a walk of the top-level boxes through the
// callbacks, then a parse of the movie box in memory.
#define G_LOG_DOMAIN "mp4ff"
#include "decoder/mp4_reader.h"

#include <glib.h>
#include <id3tag.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>

namespace qlx {

namespace {

constexpr uint32_t fourcc(const char (&s)[5])
{
	return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
	       uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// A run of samples sharing one value (a duration or a composition offset).
struct value_run {
	uint32_t first; // index of its first sample
	uint32_t count;
	int32_t value;
};

// A run of chunks holding the same number of samples each.
struct chunk_run {
	uint32_t first_chunk; // from 0
	uint32_t samples_per_chunk;
	uint64_t first_sample;
};

} // namespace

struct mp4_track {
	mp4_track_type type = MP4_TRACK_UNKNOWN;
	uint32_t time_scale = 0;
	int64_t duration = -1;
	int64_t edit_start = 0; // media time of the first edit

	bool has_config = false;
	std::vector<uint8_t> config;

	std::vector<value_run> durations;
	std::vector<value_run> offsets;
	uint32_t constant_size = 0; // when not 0, every sample has this size
	uint32_t size_count = 0;
	std::vector<uint32_t> sizes;
	std::vector<chunk_run> chunks;
	std::vector<uint64_t> chunk_offsets;

	uint32_t num_samples = 0; // set once the tables are checked

	// Where the last sample read lies, so that reading on costs nothing.
	uint32_t cached_sample = UINT32_MAX;
	uint64_t cached_position = 0;
	uint32_t cached_chunk = 0;
	uint64_t cached_chunk_first = 0; // first sample of cached_chunk

	uint32_t sample_size(uint32_t i) const
	{
		return constant_size != 0 ? constant_size : sizes[i];
	}
};

struct mp4_file {
	mp4_callbacks cb;
	uint64_t position = 0; // of the input
	std::vector<mp4_track> tracks;
	std::vector<std::pair<std::string, std::string>> meta;
};

namespace {

// A bounded view of bytes; reading past its end clears `ok` and yields zeros.
struct span {
	const uint8_t *p = nullptr;
	size_t n = 0;
	bool ok = true;

	bool has(size_t k) const { return ok && n >= k; }

	bool skip(size_t k)
	{
		if (!has(k)) {
			ok = false;
			return false;
		}
		p += k;
		n -= k;
		return true;
	}

	uint64_t be(size_t k)
	{
		if (!has(k)) {
			ok = false;
			return 0;
		}
		uint64_t v = 0;
		for (size_t i = 0; i < k; ++i)
			v = v << 8 | p[i];
		p += k;
		n -= k;
		return v;
	}

	uint8_t u8() { return uint8_t(be(1)); }
	uint16_t u16() { return uint16_t(be(2)); }
	uint32_t u24() { return uint32_t(be(3)); }
	uint32_t u32() { return uint32_t(be(4)); }
	uint64_t u64() { return be(8); }

	span take(size_t k)
	{
		if (!has(k)) {
			ok = false;
			return {nullptr, 0, false};
		}
		span s{p, k, true};
		p += k;
		n -= k;
		return s;
	}
};

struct box {
	uint32_t type = 0;
	span body;
};

// The next child box of `s`, its body bounded by what holds it. False at the end or at
// a box whose size does not fit; the walk of that container ends there.
bool next_box(span &s, box &b)
{
	if (!s.has(8))
		return false;
	span h = s;
	uint64_t size = h.u32();
	b.type = h.u32();
	size_t header = 8;
	if (size == 1) {
		size = h.u64();
		header = 16;
	} else if (size == 0) {
		size = s.n; // to the end of the container
	}
	if (!h.ok || size < header || size > s.n)
		return false;
	s.skip(header);
	b.body = s.take(size_t(size) - header);
	return b.body.ok;
}

// The first child of `s` of type `type`.
bool find_box(span s, uint32_t type, box &b)
{
	while (next_box(s, b))
		if (b.type == type)
			return true;
	return false;
}

// The length of an MPEG-4 descriptor: up to four bytes of 7 bits each.
bool descriptor_length(span &s, size_t &length)
{
	length = 0;
	for (int i = 0; i < 4; ++i) {
		const uint8_t b = s.u8();
		if (!s.ok)
			return false;
		length = length << 7 | (b & 0x7F);
		if ((b & 0x80) == 0)
			return true;
	}
	return true;
}

// The body of the next descriptor of `s` with `tag`, bounded by its length.
bool descriptor(span &s, uint8_t tag, span &body)
{
	if (s.u8() != tag || !s.ok)
		return false;
	size_t length;
	if (!descriptor_length(s, length))
		return false;
	body = s.take(length);
	return body.ok;
}

// esds: the ES descriptor, its decoder configuration, and that one's specific info.
void parse_esds(span s, mp4_track &t)
{
	s.skip(4); // version and flags
	span es;
	if (!descriptor(s, 0x03, es))
		return;
	es.skip(2); // ES_ID
	const uint8_t flags = es.u8();
	if (flags & 0x80)
		es.skip(2); // depends on ES_ID
	if (flags & 0x40)
		es.skip(es.u8()); // URL
	if (flags & 0x20)
		es.skip(2); // OCR ES_ID

	span config;
	if (!descriptor(es, 0x04, config))
		return;
	// Object type, stream type, buffer size, maximum and average bit rate.
	if (!config.skip(13))
		return;
	span info;
	if (!descriptor(config, 0x05, info))
		return;
	t.config.assign(info.p, info.p + info.n);
	t.has_config = true;
}

void parse_stsd(span s, mp4_track &t)
{
	s.skip(4);
	const uint32_t count = s.u32();
	if (!s.ok || count == 0)
		return;

	// The first description decides.
	box entry;
	if (!next_box(s, entry) || entry.type != fourcc("mp4a"))
		return;
	span e = entry.body;
	e.skip(8); // reserved, data reference index
	const uint16_t version = e.u16();
	e.skip(18); // revision, vendor, channels, sample size, ids, rate
	// Sound descriptions of later versions carry more fields before their boxes.
	if (version == 1)
		e.skip(16);
	else if (version == 2)
		e.skip(36);
	if (!e.ok)
		return;

	box esds;
	if (find_box(e, fourcc("esds"), esds))
		parse_esds(esds.body, t);
}

// stts or ctts: runs of (count, value). Offsets of version 0 are unsigned.
bool parse_runs(span s, std::vector<value_run> &runs, bool is_offset)
{
	const uint8_t version = s.u8();
	s.skip(3);
	const uint32_t count = s.u32();
	if (!s.ok || count > s.n / 8)
		return false;

	runs.clear();
	runs.reserve(count);
	uint64_t first = 0;
	for (uint32_t i = 0; i < count; ++i) {
		const uint32_t n = s.u32();
		const uint32_t raw = s.u32();
		int32_t value;
		if (is_offset && version == 1) {
			value = int32_t(raw);
		} else {
			if (raw > uint32_t(INT32_MAX))
				return false;
			value = int32_t(raw);
		}
		if (n == 0)
			continue;
		if (first + n > UINT32_MAX)
			return false;
		runs.push_back({uint32_t(first), n, value});
		first += n;
	}
	return true;
}

bool parse_stsz(span s, mp4_track &t)
{
	s.skip(4);
	t.constant_size = s.u32();
	t.size_count = s.u32();
	if (!s.ok)
		return false;
	if (t.constant_size != 0)
		return true;
	if (t.size_count > s.n / 4)
		return false;
	t.sizes.resize(t.size_count);
	for (uint32_t &size : t.sizes)
		size = s.u32();
	return true;
}

bool parse_stsc(span s, mp4_track &t)
{
	s.skip(4);
	const uint32_t count = s.u32();
	if (!s.ok || count > s.n / 12)
		return false;
	t.chunks.clear();
	t.chunks.reserve(count);
	for (uint32_t i = 0; i < count; ++i) {
		const uint32_t first_chunk = s.u32();
		const uint32_t per_chunk = s.u32();
		s.skip(4); // sample description index
		// Chunks count from 1 and the runs follow each other.
		if (first_chunk == 0 ||
		    (!t.chunks.empty() && first_chunk - 1 <= t.chunks.back().first_chunk))
			return false;
		t.chunks.push_back({first_chunk - 1, per_chunk, 0});
	}
	return true;
}

bool parse_chunk_offsets(span s, mp4_track &t, bool wide)
{
	s.skip(4);
	const uint32_t count = s.u32();
	const size_t entry = wide ? 8 : 4;
	if (!s.ok || count > s.n / entry)
		return false;
	t.chunk_offsets.resize(count);
	for (uint64_t &offset : t.chunk_offsets)
		offset = wide ? s.u64() : s.u32();
	return true;
}

// How many samples the tables agree on; 0 when they contradict each other.
uint32_t checked_sample_count(mp4_track &t)
{
	uint64_t count = t.size_count;

	uint64_t timed = 0;
	for (const value_run &r : t.durations)
		timed += r.count;
	count = std::min(count, timed);

	// The chunks' samples, each run reaching to the next one or to the last chunk.
	// Runs from chunks beyond the offset table are dropped; the count saturates above
	// what a sample index can reach, which keeps the runs' first samples in order.
	constexpr uint64_t saturated = uint64_t(1) << 33;
	uint64_t placed = 0;
	const uint64_t chunk_count = t.chunk_offsets.size();
	size_t used = 0;
	for (; used < t.chunks.size(); ++used) {
		chunk_run &r = t.chunks[used];
		if (r.first_chunk >= chunk_count)
			break;
		r.first_sample = placed;
		const uint64_t end =
		        used + 1 < t.chunks.size()
		                ? std::min<uint64_t>(t.chunks[used + 1].first_chunk, chunk_count)
		                : chunk_count;
		placed = std::min(saturated, placed + (end - r.first_chunk) * r.samples_per_chunk);
	}
	t.chunks.resize(used);
	count = std::min(count, placed);
	return uint32_t(std::min<uint64_t>(count, UINT32_MAX));
}

void parse_stbl(span s, mp4_track &t)
{
	bool ok = true, have_times = false, have_sizes = false, have_chunks = false,
	     have_offsets = false;
	box b;
	while (next_box(s, b)) {
		switch (b.type) {
		case fourcc("stsd"):
			parse_stsd(b.body, t);
			break;
		case fourcc("stts"):
			ok = ok && parse_runs(b.body, t.durations, false);
			have_times = true;
			break;
		case fourcc("ctts"):
			ok = ok && parse_runs(b.body, t.offsets, true);
			break;
		case fourcc("stsz"):
			ok = ok && parse_stsz(b.body, t);
			have_sizes = true;
			break;
		case fourcc("stsc"):
			ok = ok && parse_stsc(b.body, t);
			have_chunks = true;
			break;
		case fourcc("stco"):
		case fourcc("co64"):
			ok = ok && parse_chunk_offsets(b.body, t, b.type == fourcc("co64"));
			have_offsets = true;
			break;
		default:
			break;
		}
	}

	if (ok && have_times && have_sizes && have_chunks && have_offsets)
		t.num_samples = checked_sample_count(t);
}

void parse_mdhd(span s, mp4_track &t)
{
	const uint8_t version = s.u8();
	s.skip(3);
	uint64_t duration;
	if (version == 1) {
		s.skip(16); // creation and modification times
		t.time_scale = s.u32();
		duration = s.u64();
	} else {
		s.skip(8);
		t.time_scale = s.u32();
		duration = s.u32();
		if (duration == UINT32_MAX)
			duration = UINT64_MAX; // unknown
	}
	if (!s.ok) {
		t.time_scale = 0;
		return;
	}
	t.duration = duration <= uint64_t(INT64_MAX) ? int64_t(duration) : -1;
}

void parse_hdlr(span s, mp4_track &t)
{
	s.skip(8); // version, flags, pre-defined
	const uint32_t handler = s.u32();
	if (!s.ok)
		return;
	switch (handler) {
	case fourcc("soun"):
		t.type = MP4_TRACK_AUDIO;
		break;
	case fourcc("vide"):
		t.type = MP4_TRACK_VIDEO;
		break;
	case fourcc("odsm"):
	case fourcc("sdsm"):
		t.type = MP4_TRACK_SYSTEM;
		break;
	default:
		t.type = MP4_TRACK_UNKNOWN;
		break;
	}
}

void parse_elst(span s, mp4_track &t)
{
	const uint8_t version = s.u8();
	s.skip(3);
	if (s.u32() == 0 || !s.ok)
		return;
	int64_t media_time;
	if (version == 1) {
		s.skip(8);
		media_time = int64_t(s.u64());
	} else {
		s.skip(4);
		media_time = int32_t(s.u32());
	}
	if (s.ok && media_time > 0)
		t.edit_start = media_time;
}

void parse_trak(span s, mp4_file &f)
{
	mp4_track t;
	box b;
	while (next_box(s, b)) {
		if (b.type == fourcc("edts")) {
			box elst;
			if (find_box(b.body, fourcc("elst"), elst))
				parse_elst(elst.body, t);
		} else if (b.type == fourcc("mdia")) {
			span m = b.body;
			box c;
			while (next_box(m, c)) {
				if (c.type == fourcc("mdhd"))
					parse_mdhd(c.body, t);
				else if (c.type == fourcc("hdlr"))
					parse_hdlr(c.body, t);
				else if (c.type == fourcc("minf")) {
					box stbl;
					if (find_box(c.body, fourcc("stbl"), stbl))
						parse_stbl(stbl.body, t);
				}
			}
		}
	}
	f.tracks.push_back(std::move(t));
}

std::string genre_name(unsigned number)
{
	// ID3v1 genres, counted from 1.
	const id3_ucs4_t *ucs4 = number > 0 ? id3_genre_index(number - 1) : nullptr;
	if (ucs4 == nullptr)
		return {};
	id3_utf8_t *utf8 = id3_ucs4_utf8duplicate(ucs4);
	std::string name = utf8 != nullptr ? reinterpret_cast<const char *>(utf8) : "";
	free(utf8);
	return name;
}

const char *item_name(uint32_t type)
{
	static constexpr struct {
		uint32_t type;
		const char *name;
	} names[] = {
	        {fourcc("\xA9nam"), "title"},
	        {fourcc("\xA9"
	                "ART"),
	         "artist"},
	        {fourcc("\xA9wrt"), "writer"},
	        {fourcc("\xA9"
	                "alb"),
	         "album"},
	        {fourcc("\xA9"
	                "day"),
	         "date"},
	        {fourcc("\xA9too"), "tool"},
	        {fourcc("\xA9"
	                "cmt"),
	         "comment"},
	        {fourcc("\xA9gen"), "genre"},
	        {fourcc("gnre"), "genre"},
	        {fourcc("trkn"), "track"},
	        {fourcc("disk"), "disc"},
	        {fourcc("cpil"), "compilation"},
	        {fourcc("tmpo"), "tempo"},
	        {fourcc("aART"), "album_artist"},
	        {fourcc("\xA9grp"), "grouping"},
	        {fourcc("\xA9lyr"), "lyrics"},
	        {fourcc("desc"), "description"},
	};
	for (const auto &n : names)
		if (n.type == type)
			return n.name;
	return nullptr;
}

void add_item(mp4_file &f, const std::string &name, std::string value)
{
	if (!g_utf8_validate(value.data(), gssize(value.size()), nullptr) ||
	    value.find('\0') != std::string::npos)
		return;
	f.meta.emplace_back(name, std::move(value));
}

// One "data" box of an item: a type (1 = UTF-8, 21 = signed integer, 0 = the item's
// own layout), a locale, then the value.
void parse_item_data(mp4_file &f, uint32_t item, const std::string &name, span s)
{
	const uint32_t type = s.u32() & 0xFFFFFF;
	s.skip(4);
	if (!s.ok)
		return;

	if (item == fourcc("trkn") || item == fourcc("disk")) {
		s.skip(2);
		const uint16_t number = s.u16();
		const uint16_t total = s.u16();
		if (!s.ok)
			return;
		add_item(f, name, std::to_string(number));
		if (total != 0)
			add_item(f, item == fourcc("trkn") ? "totaltracks" : "totaldiscs",
			         std::to_string(total));
		return;
	}

	if (item == fourcc("gnre")) {
		const uint16_t number = s.u16();
		if (s.ok)
			if (std::string genre = genre_name(number); !genre.empty())
				add_item(f, name, std::move(genre));
		return;
	}

	if (type == 1) {
		add_item(f, name, std::string(reinterpret_cast<const char *>(s.p), s.n));
	} else if (type == 21 && s.n >= 1 && s.n <= 8) {
		// Big-endian, sign-extended from its top bit.
		const size_t n = s.n;
		uint64_t raw = s.be(n);
		if (n < 8 && (raw >> (8 * n - 1)) != 0)
			raw |= ~uint64_t(0) << (8 * n);
		add_item(f, name, std::to_string(int64_t(raw)));
	}
}

void parse_ilst(span s, mp4_file &f)
{
	box item;
	while (next_box(s, item)) {
		std::string name;
		if (item.type == fourcc("----")) {
			box n;
			if (!find_box(item.body, fourcc("name"), n) || !n.body.skip(4))
				continue;
			name.assign(reinterpret_cast<const char *>(n.body.p), n.body.n);
			for (char &c : name)
				c = g_ascii_tolower(c);
		} else if (const char *known = item_name(item.type); known != nullptr) {
			name = known;
		} else {
			continue;
		}

		span values = item.body;
		box data;
		while (next_box(values, data))
			if (data.type == fourcc("data"))
				parse_item_data(f, item.type, name, data.body);
	}
}

void parse_meta(span s, mp4_file &f)
{
	// A full box in the ISO layout; some writers leave out its version and flags.
	if (s.has(8) && memcmp(s.p + 4, "hdlr", 4) != 0)
		s.skip(4);
	box ilst;
	if (find_box(s, fourcc("ilst"), ilst))
		parse_ilst(ilst.body, f);
}

void parse_moov(span s, mp4_file &f)
{
	box b;
	while (next_box(s, b)) {
		if (b.type == fourcc("trak")) {
			parse_trak(b.body, f);
		} else if (b.type == fourcc("udta")) {
			box meta;
			if (find_box(b.body, fourcc("meta"), meta))
				parse_meta(meta.body, f);
		} else if (b.type == fourcc("meta")) {
			parse_meta(b.body, f);
		}
	}
}

size_t read_some(mp4_file &f, void *buffer, size_t length)
{
	const size_t n = f.cb.read(f.cb.user_data, buffer, length);
	f.position += n;
	return n;
}

bool read_fully(mp4_file &f, uint8_t *buffer, size_t length)
{
	while (length > 0) {
		const size_t n = read_some(f, buffer, length);
		if (n == 0)
			return false;
		buffer += n;
		length -= n;
	}
	return true;
}

bool move_to(mp4_file &f, uint64_t position)
{
	if (position == f.position)
		return true;
	if (f.cb.seek != nullptr && f.cb.seek(f.cb.user_data, position) == 0) {
		f.position = position;
		return true;
	}
	if (position < f.position)
		return false;

	uint8_t scratch[4096];
	while (f.position < position) {
		const size_t want =
		        size_t(std::min<uint64_t>(sizeof(scratch), position - f.position));
		if (read_some(f, scratch, want) == 0)
			return false;
	}
	return true;
}

bool beyond_input(const mp4_file &f, uint64_t end)
{
	return f.cb.size >= 0 && end > uint64_t(f.cb.size);
}

// Reads the movie box's body, grown as it arrives so that a size claimed by a broken
// header is never allocated up front.
bool read_movie(mp4_file &f, uint64_t size, std::vector<uint8_t> &body)
{
	if (size > MP4_MAX_MOVIE_BOX || beyond_input(f, f.position + size))
		return false;
	while (body.size() < size) {
		const size_t have = body.size();
		const size_t want = size_t(std::min<uint64_t>(size - have, 65536));
		body.resize(have + want);
		if (!read_fully(f, body.data() + have, want))
			return false;
	}
	return true;
}

// A movie box that runs to the end of an input of unknown size.
bool read_to_end(mp4_file &f, std::vector<uint8_t> &body)
{
	for (;;) {
		const size_t have = body.size();
		if (have > MP4_MAX_MOVIE_BOX)
			return false;
		body.resize(have + 65536);
		const size_t n = read_some(f, body.data() + have, 65536);
		body.resize(have + n);
		if (n == 0)
			return true;
	}
}

// The top-level boxes up to the movie box, skipped over.
bool find_movie(mp4_file &f, std::vector<uint8_t> &body)
{
	for (;;) {
		uint8_t header[16];
		const uint64_t start = f.position;
		if (!read_fully(f, header, 8))
			return false;
		span h{header, 8};
		uint64_t size = h.u32();
		const uint32_t type = h.u32();
		uint64_t header_size = 8;
		if (size == 1) {
			if (!read_fully(f, header + 8, 8))
				return false;
			span w{header + 8, 8};
			size = w.u64();
			header_size = 16;
		} else if (size == 0) {
			// To the end of the input.
			if (f.cb.size < 0)
				return type == fourcc("moov") && read_to_end(f, body);
			size = uint64_t(f.cb.size) - start;
		}
		if (size < header_size || size > UINT64_MAX - start ||
		    beyond_input(f, start + size))
			return false;

		if (type == fourcc("moov"))
			return read_movie(f, size - header_size, body);
		if (!move_to(f, start + size))
			return false;
	}
}

const mp4_track *track_at(const mp4_file &f, unsigned track)
{
	return track < f.tracks.size() ? &f.tracks[track] : nullptr;
}

// The value of the run holding `sample`, or `fallback` past the runs.
int32_t run_value(const std::vector<value_run> &runs, uint32_t sample, int32_t fallback)
{
	auto it = std::upper_bound(runs.begin(), runs.end(), sample,
	                           [](uint32_t s, const value_run &r) { return s < r.first; });
	if (it == runs.begin())
		return fallback;
	--it;
	return sample - it->first < it->count ? it->value : fallback;
}

// Where the sample starts in the input, or false when its chunk lies beyond the tables.
bool sample_position(mp4_track &t, uint32_t sample, uint64_t &position)
{
	if (t.cached_sample != UINT32_MAX && sample == t.cached_sample + 1) {
		// Reading on: the next sample in the same chunk, or the first of the next.
		const auto run = std::upper_bound(t.chunks.begin(), t.chunks.end(), t.cached_chunk,
		                                  [](uint32_t c, const chunk_run &r) {
			                                  return c < r.first_chunk;
		                                  }) -
		                 1;
		if (sample - t.cached_chunk_first < run->samples_per_chunk) {
			position = t.cached_position + t.sample_size(t.cached_sample);
			t.cached_sample = sample;
			t.cached_position = position;
			return true;
		}
	}

	auto run =
	        std::upper_bound(t.chunks.begin(), t.chunks.end(), uint64_t(sample),
	                         [](uint64_t s, const chunk_run &r) { return s < r.first_sample; });
	if (run == t.chunks.begin())
		return false;
	--run;
	if (run->samples_per_chunk == 0)
		return false;
	const uint64_t in_run = sample - run->first_sample;
	const uint64_t chunk = run->first_chunk + in_run / run->samples_per_chunk;
	if (chunk >= t.chunk_offsets.size())
		return false;
	const uint64_t chunk_first = sample - in_run % run->samples_per_chunk;

	// Sizes and offsets are at most 32 and 64 bits, so that a sum that does not fit
	// lies beyond any input.
	uint64_t offset = t.chunk_offsets[chunk];
	if (t.constant_size != 0) {
		const uint64_t before = (sample - chunk_first) * uint64_t(t.constant_size);
		if (offset > UINT64_MAX - before)
			return false;
		offset += before;
	} else {
		for (uint64_t i = chunk_first; i < sample; ++i) {
			if (offset > UINT64_MAX - t.sizes[i])
				return false;
			offset += t.sizes[i];
		}
	}

	t.cached_sample = sample;
	t.cached_position = offset;
	t.cached_chunk = uint32_t(chunk);
	t.cached_chunk_first = chunk_first;
	position = offset;
	return true;
}

} // namespace

mp4_file *mp4_open_read(const mp4_callbacks &callbacks)
{
	assert(callbacks.read != nullptr);
	auto f = std::make_unique<mp4_file>();
	f->cb = callbacks;

	std::vector<uint8_t> movie;
	if (!find_movie(*f, movie))
		return nullptr;

	parse_moov(span{movie.data(), movie.size()}, *f);
	if (f->tracks.empty())
		return nullptr;
	return f.release();
}

void mp4_close(mp4_file *file)
{
	delete file;
}

unsigned mp4_total_tracks(const mp4_file &file)
{
	return unsigned(file.tracks.size());
}

mp4_track_type mp4_get_track_type(const mp4_file &file, unsigned track)
{
	const mp4_track *t = track_at(file, track);
	return t != nullptr ? t->type : MP4_TRACK_UNKNOWN;
}

bool mp4_get_decoder_config(const mp4_file &file, unsigned track, const uint8_t **data_r,
                            size_t *size_r)
{
	const mp4_track *t = track_at(file, track);
	if (t == nullptr || !t->has_config)
		return false;
	*data_r = t->config.data();
	*size_r = t->config.size();
	return true;
}

int64_t mp4_get_track_duration_use_offsets(const mp4_file &file, unsigned track)
{
	const mp4_track *t = track_at(file, track);
	if (t == nullptr || t->duration < 0)
		return -1;
	return std::max<int64_t>(t->duration - t->edit_start, 0);
}

int32_t mp4_time_scale(const mp4_file &file, unsigned track)
{
	const mp4_track *t = track_at(file, track);
	if (t == nullptr || t->time_scale == 0 || t->time_scale > uint32_t(INT32_MAX))
		return -1;
	return int32_t(t->time_scale);
}

uint32_t mp4_num_samples(const mp4_file &file, unsigned track)
{
	const mp4_track *t = track_at(file, track);
	return t != nullptr ? t->num_samples : 0;
}

int32_t mp4_get_sample_duration(const mp4_file &file, unsigned track, uint32_t sample)
{
	const mp4_track *t = track_at(file, track);
	if (t == nullptr || sample >= t->num_samples)
		return -1;
	return run_value(t->durations, sample, -1);
}

int32_t mp4_get_sample_offset(const mp4_file &file, unsigned track, uint32_t sample)
{
	const mp4_track *t = track_at(file, track);
	if (t == nullptr || sample >= t->num_samples)
		return -1;
	return run_value(t->offsets, sample, 0);
}

bool mp4_read_sample(mp4_file &file, unsigned track, uint32_t sample, std::vector<uint8_t> &data)
{
	if (track >= file.tracks.size())
		return false;
	mp4_track &t = file.tracks[track];
	if (sample >= t.num_samples)
		return false;

	uint64_t position;
	if (!sample_position(t, sample, position))
		return false;
	const uint32_t size = t.sample_size(sample);
	if (size > MP4_MAX_SAMPLE_SIZE || position > UINT64_MAX - size ||
	    beyond_input(file, position + size))
		return false;

	data.resize(size);
	return move_to(file, position) && read_fully(file, data.data(), size);
}

unsigned mp4_meta_get_num_items(const mp4_file &file)
{
	return unsigned(file.meta.size());
}

bool mp4_meta_get_by_index(const mp4_file &file, unsigned index, const char **name_r,
                           const char **value_r)
{
	if (index >= file.meta.size())
		return false;
	*name_r = file.meta[index].first.c_str();
	*value_r = file.meta[index].second.c_str();
	return true;
}

} // namespace qlx
