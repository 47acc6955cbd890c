// mad_plugin.cpp — decoder plug-in "mad": MPEG audio layers II and III through libmad.
#define G_LOG_DOMAIN "mad"
#include "decoder/mad_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "db/tag.h"
#include "decoder/decoder_api.h"
#include "decoder/tag_id3.h"
#include "input/input_stream.h"
#include "pcm/replay_gain.h"

#include <glib.h>
#include <id3tag.h>
#include <mad.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace qlx {

namespace {

constexpr size_t READ_BUFFER_SIZE = 40960;
constexpr size_t OUTPUT_BUFFER_SIZE = 2048; // 32-bit words, interleaved

// Table entries beyond the estimated frame count, for estimates that fall short.
constexpr unsigned FRAMES_CUSHION = 2000;
constexpr unsigned long MAX_FRAMES = 8 * 1024 * 1024;

// Samples by which a layer III decoder's output lags the encoder's input. LAME counts
// its delay and padding on the encoder's side.
constexpr unsigned DECODER_DELAY = 529;

// A layer III frame may take up to this many bytes of its data from the frames before
// it (the bit reservoir).
constexpr size_t RESERVOIR_BYTES = 511;
// Header and side information of a frame, at most.
constexpr size_t FRAME_OVERHEAD = 36;

constexpr unsigned XING_FRAMES = 0x1;
constexpr unsigned XING_BYTES = 0x2;
constexpr unsigned XING_TOC = 0x4;
constexpr unsigned XING_SCALE = 0x8;
constexpr int XING_HEADER_BITS = 960;
constexpr int LAME_HEADER_BITS = 288;

enum class mp3_action { ok, again, stop, skip };

// Whether the frame being processed is output.
enum class mute_mode {
	none,
	skip_one, // the Xing/Info frame, which holds no audio
	seek,     // read on to the seek target, decoding only the last frames before it
};

bool gapless_playback = true;

using owned_tag = std::unique_ptr<tag, free_with<tag_free>>;
using owned_replay_gain = std::unique_ptr<replay_gain_info, free_with<replay_gain_info_free>>;
using owned_id3_tag = std::unique_ptr<id3_tag, free_with<id3_tag_delete>>;
using owned_malloc = std::unique_ptr<void, free_with<free>>; // libid3tag's strings

// One decode (or one tag_dup scan).
struct mp3_data {
	mad_stream stream;
	mad_frame frame;
	mad_synth synth;
	mad_timer_t timer = mad_timer_zero; // end of the latest frame

	unsigned char input_buffer[READ_BUFFER_SIZE];
	int32_t output_buffer[OUTPUT_BUFFER_SIZE];

	float total_time = 0;   // seconds
	float elapsed_time = 0; // end of the frame being processed, seconds
	double seek_where = 0;  // target of mute_mode::seek, seconds
	mute_mode mute = mute_mode::none;

	// Per frame from the first one on: where it starts and when it ends.
	std::unique_ptr<uint32_t[]> frame_offsets;
	std::unique_ptr<mad_timer_t[]> times;
	unsigned highest_frame = 0; // entries filled
	unsigned max_frames = 0;    // capacity of both tables
	unsigned current_frame = 0; // the next entry

	unsigned drop_start_frames = 0, drop_end_frames = 0;
	unsigned drop_start_samples = 0, drop_end_samples = 0;

	bool found_xing = false;
	bool found_first_frame = false;   // the gapless counts are split into frames
	bool decoded_first_frame = false; // the first frame was output
	bool body_decoded = true;         // of the frame being processed
	bool eof_guard = false;           // zeros stand behind the last byte read

	unsigned long bit_rate = 0; // bit/s
	unsigned layer = 0;         // locked by the first accepted frame
	unsigned channels = 0;      // announced

	decoder *const dec; // nullptr while scanning for tag_dup
	input_stream *const is;
	owned_replay_gain replay_gain;

	mp3_data(decoder *d, input_stream *i) : dec(d), is(i)
	{
		mad_stream_init(&stream);
		mad_stream_options(&stream, MAD_OPTION_IGNORECRC);
		mad_frame_init(&frame);
		// A scan for tag_dup synthesises nothing.
		if (dec != nullptr)
			mad_synth_init(&synth);
	}

	mp3_data(const mp3_data &) = delete;
	mp3_data &operator=(const mp3_data &) = delete;

	~mp3_data()
	{
		mad_synth_finish(&synth);
		mad_frame_finish(&frame);
		mad_stream_finish(&stream);
	}
};

// Times are kept to the millisecond.
double timer_seconds(mad_timer_t timer)
{
	return double(mad_timer_count(timer, MAD_UNITS_MILLISECONDS)) / 1000.0;
}

// Where the current frame starts in the stream.
input_offset this_frame_offset(const mp3_data &d)
{
	input_offset buffered = input_offset(d.stream.bufend - d.stream.this_frame);
	if (d.eof_guard)
		buffered -= MAD_BUFFER_GUARD;
	return d.is->offset - buffered;
}

bool fill_buffer(mp3_data &d)
{
	size_t remaining = 0;
	if (d.stream.next_frame != nullptr) {
		remaining = size_t(d.stream.bufend - d.stream.next_frame);
		memmove(d.input_buffer, d.stream.next_frame, remaining);
	}

	unsigned char *dest = d.input_buffer + remaining;
	const size_t max_read = READ_BUFFER_SIZE - remaining;
	if (max_read == 0)
		return false;

	size_t nbytes = decoder_read(d.dec, d.is, dest, max_read);
	if (nbytes == 0) {
		// libmad decodes a frame only when MAD_BUFFER_GUARD bytes follow it; zeros
		// behind the end of the stream let it decode the last one.
		if (d.eof_guard || max_read < MAD_BUFFER_GUARD || !input_stream_eof(d.is))
			return false;

		memset(dest, 0, MAD_BUFFER_GUARD);
		nbytes = MAD_BUFFER_GUARD;
		d.eof_guard = true;
	}

	mad_stream_buffer(&d.stream, d.input_buffer, remaining + nbytes);
	d.stream.error = MAD_ERROR_NONE;
	return true;
}

// Frames decoded without output ahead of a seek target, for frames of about that
// length: enough to refill the bit reservoir from frames read after the seek, and one
// more, whose output overlaps with the target frame's.
unsigned seek_priming_frames(size_t frame_length)
{
	const size_t payload = frame_length > FRAME_OVERHEAD ? frame_length - FRAME_OVERHEAD : 1;
	return unsigned(1 + (RESERVOIR_BYTES + payload - 1) / payload);
}

bool buffer_wanted(const mp3_data &d)
{
	return d.stream.buffer == nullptr || d.stream.error == MAD_ERROR_BUFLEN;
}

// The size of the ID3v2 tag at the current frame position, or 0.
size_t id3v2_tag_size(const mp3_data &d)
{
	if (d.stream.error != MAD_ERROR_LOSTSYNC || d.stream.this_frame == nullptr)
		return 0;

	const size_t length = size_t(d.stream.bufend - d.stream.this_frame);
	if (length < 3 || memcmp(d.stream.this_frame, "ID3", 3) != 0)
		return 0;

	const signed long size = id3_tag_query(d.stream.this_frame, length);
	return size > 0 ? size_t(size) : 0;
}

owned_malloc field_latin1(const id3_frame *frame, unsigned index)
{
	const id3_ucs4_t *ucs4 = id3_field_getstring(id3_frame_field(frame, index));
	return owned_malloc(ucs4 != nullptr ? id3_ucs4_latin1duplicate(ucs4) : nullptr);
}

// Replay gain from "TXXX" frames; nullptr when none of the four keys is there.
owned_replay_gain parse_txxx_replay_gain(const id3_tag *tag)
{
	owned_replay_gain info;

	const id3_frame *frame;
	for (unsigned i = 0; (frame = id3_tag_findframe(tag, "TXXX", i)) != nullptr; ++i) {
		if (frame->nfields < 3)
			continue;

		const owned_malloc key_owner = field_latin1(frame, 1);
		const owned_malloc value_owner = field_latin1(frame, 2);
		const char *key = static_cast<const char *>(key_owner.get());
		const char *value = static_cast<const char *>(value_owner.get());
		if (key == nullptr || value == nullptr)
			continue;

		int tuple;
		bool peak;
		if (g_ascii_strcasecmp(key, "replaygain_track_gain") == 0) {
			tuple = REPLAY_GAIN_TRACK;
			peak = false;
		} else if (g_ascii_strcasecmp(key, "replaygain_album_gain") == 0) {
			tuple = REPLAY_GAIN_ALBUM;
			peak = false;
		} else if (g_ascii_strcasecmp(key, "replaygain_track_peak") == 0) {
			tuple = REPLAY_GAIN_TRACK;
			peak = true;
		} else if (g_ascii_strcasecmp(key, "replaygain_album_peak") == 0) {
			tuple = REPLAY_GAIN_ALBUM;
			peak = true;
		} else {
			continue;
		}

		if (info == nullptr)
			info.reset(replay_gain_info_new());

		// The number stops at the unit ("-6.5 dB").
		const float number = float(g_ascii_strtod(value, nullptr));
		replay_gain_tuple &t = info->tuples[tuple];
		(peak ? t.peak : t.gain) = number;
	}

	return info;
}

// Replay gain from the master-volume record of the first "RVA2" frame, or nullptr.
owned_replay_gain parse_rva2_replay_gain(const id3_tag *tag)
{
	const id3_frame *frame = id3_tag_findframe(tag, "RVA2", 0);
	if (frame == nullptr || frame->nfields < 2)
		return nullptr;

	const id3_latin1_t *id = id3_field_getlatin1(id3_frame_field(frame, 0));
	id3_length_t length = 0;
	const id3_byte_t *data = id3_field_getbinarydata(id3_frame_field(frame, 1), &length);
	if (id == nullptr || data == nullptr || length < 4)
		return nullptr;

	// Records: channel type, volume adjustment (16-bit big-endian, 1/512 dB), peak
	// bits, then the peak in as many bytes as those bits need.
	while (length >= 4) {
		const size_t record = 4 + (size_t(data[3]) + 7) / 8;
		if (length < record)
			break;

		if (data[0] == 1) {
			const int16_t adjustment = int16_t(uint16_t(data[1] << 8 | data[2]));
			const float gain = float(adjustment) / 512.0f;
			g_debug("parseRVA2: Relative Volume %+.1f dB adjustment (%s)\n",
			        double(gain), reinterpret_cast<const char *>(id));

			owned_replay_gain info(replay_gain_info_new());
			info->tuples[REPLAY_GAIN_TRACK].gain = gain;
			info->tuples[REPLAY_GAIN_ALBUM].gain = gain;
			return info;
		}

		data += record;
		length -= record;
	}

	return nullptr;
}

// Reads the ID3v2 tag of `tag_size` bytes at the current frame position (partly
// buffered, the rest from the stream) and keeps what it yields.
void parse_id3(mp3_data &d, size_t tag_size, owned_tag &tag_r, owned_replay_gain *replay_gain_r)
{
	size_t count = size_t(d.stream.bufend - d.stream.this_frame);
	if (d.eof_guard)
		count -= std::min<size_t>(count, MAD_BUFFER_GUARD);

	std::vector<id3_byte_t> block;
	const id3_byte_t *id3_data;
	if (tag_size <= count) {
		id3_data = d.stream.this_frame;
		mad_stream_skip(&d.stream, tag_size);
	} else {
		block.assign(d.stream.this_frame, d.stream.this_frame + count);
		mad_stream_skip(&d.stream, count);

		// Grown with what arrives, so that a size claimed by a broken header is
		// never allocated up front.
		while (block.size() < tag_size) {
			const size_t have = block.size();
			const size_t want = std::min(tag_size - have, READ_BUFFER_SIZE);
			block.resize(have + want);
			const size_t nbytes = decoder_read(d.dec, d.is, block.data() + have, want);
			block.resize(have + nbytes);
			if (nbytes == 0) {
				g_debug("error parsing ID3 tag");
				return;
			}
		}
		id3_data = block.data();
	}

	const owned_id3_tag id3(id3_tag_parse(id3_data, tag_size));
	if (id3 == nullptr)
		return;

	if (tag *t = tag_id3_import(id3.get()); t != nullptr)
		tag_r.reset(t);

	if (replay_gain_r != nullptr) {
		owned_replay_gain info = parse_txxx_replay_gain(id3.get());
		if (info == nullptr)
			info = parse_rva2_replay_gain(id3.get());
		if (info != nullptr)
			*replay_gain_r = std::move(info);
	}
}

mp3_action frame_error(const mp3_data &d)
{
	if (MAD_RECOVERABLE(d.stream.error))
		return mp3_action::skip;
	if (d.stream.error == MAD_ERROR_BUFLEN)
		return mp3_action::again;

	g_warning("unrecoverable frame level error (%s).\n", mad_stream_errorstr(&d.stream));
	return mp3_action::stop;
}

// Reads the next frame header. An ID3v2 tag in the way is collected into *tag_r when
// tag_r is given and holds none yet (with its replay gain when replay_gain_r is
// given), else skipped.
mp3_action decode_next_frame_header(mp3_data &d, owned_tag *tag_r, owned_replay_gain *replay_gain_r)
{
	if (buffer_wanted(d) && !fill_buffer(d))
		return mp3_action::stop;

	if (mad_header_decode(&d.frame.header, &d.stream) != 0) {
		if (const size_t tag_size = id3v2_tag_size(d); tag_size > 0) {
			if (tag_r == nullptr || *tag_r != nullptr)
				mad_stream_skip(&d.stream, tag_size);
			else
				parse_id3(d, tag_size, *tag_r, replay_gain_r);
			return mp3_action::again;
		}

		return frame_error(d);
	}

	const unsigned layer = d.frame.header.layer;
	if (d.layer != 0)
		return layer == d.layer ? mp3_action::ok : mp3_action::skip;

	if (layer != MAD_LAYER_II && layer != MAD_LAYER_III)
		return mp3_action::skip;

	d.layer = layer;
	return mp3_action::ok;
}

// Decodes the body of the frame whose header was read last.
mp3_action decode_next_frame(mp3_data &d)
{
	if (buffer_wanted(d) && !fill_buffer(d))
		return mp3_action::stop;

	if (mad_frame_decode(&d.frame, &d.stream) != 0) {
		if (const size_t tag_size = id3v2_tag_size(d); tag_size > 0) {
			mad_stream_skip(&d.stream, tag_size);
			return mp3_action::again;
		}

		return frame_error(d);
	}

	return mp3_action::ok;
}

// The ancillary bits of a layer III Xing or Info frame, found without decoding it: such
// a frame's side information is all zero (no main data, none borrowed), and libmad's
// decode of it would point the ancillary bits right behind it, up to the main data that
// the next frame borrows. Any other frame needs its body decoded; false.
bool header_frame_ancillary(const mp3_data &d, mad_bitptr *ptr_r, int *bitlen_r)
{
	const mad_header &header = d.frame.header;
	if (header.layer != MAD_LAYER_III)
		return false;

	const bool lsf = (header.flags & MAD_FLAG_LSF_EXT) != 0;
	const bool mono = header.mode == MAD_MODE_SINGLE_CHANNEL;
	const ptrdiff_t si_len = lsf ? (mono ? 9 : 17) : (mono ? 17 : 32);

	// The header decode left the bit pointer behind the header and its CRC.
	const unsigned char *const side_info = mad_bit_nextbyte(&d.stream.ptr);
	const unsigned char *const next = d.stream.next_frame;
	const unsigned char *const main_data = side_info + si_len;
	if (next - main_data < 4 ||
	    (memcmp(main_data, "Xing", 4) != 0 && memcmp(main_data, "Info", 4) != 0))
		return false;
	for (const unsigned char *p = side_info; p < main_data; ++p)
		if (*p != 0)
			return false;

	// What the next frame takes from the end of this one, read as libmad reads it.
	ptrdiff_t next_md_begin = 0;
	const unsigned char *const end = d.stream.bufend;
	if (end - next >= 4) {
		const unsigned long h = (unsigned long)next[0] << 24 |
		                        (unsigned long)next[1] << 16 | (unsigned long)next[2] << 8 |
		                        next[3];
		if ((h & 0xffe60000UL) == 0xffe20000UL) {
			const unsigned char *p = next + 4 + ((h & 0x00010000UL) ? 0 : 2);
			if (end - p >= 2) {
				const unsigned v = unsigned(p[0]) << 8 | p[1];
				next_md_begin = (h & 0x00080000UL) ? v >> 7 : v >> 8;
			}
		}
	}
	const ptrdiff_t frame_space = next - main_data;
	if (next_md_begin > frame_space)
		next_md_begin = 0;

	mad_bit_init(ptr_r, main_data);
	*bitlen_r = int((frame_space - next_md_begin) * CHAR_BIT);
	return true;
}

struct xing {
	unsigned long flags = 0;
	unsigned long frames = 0;
	unsigned long bytes = 0;
	unsigned long scale = 0;
};

bool parse_xing(xing &x, mad_bitptr &ptr, int &bitlen_r)
{
	int bitlen = bitlen_r;
	if (bitlen < 16)
		return false;

	// The second half of the magic word alone is accepted too.
	const unsigned long magic = mad_bit_read(&ptr, 16);
	bitlen -= 16;
	if (magic == ('X' << 8 | 'i') || magic == ('I' << 8 | 'n')) {
		if (bitlen < 16)
			return false;
		const unsigned long rest = mad_bit_read(&ptr, 16);
		bitlen -= 16;
		if (rest != (magic == ('X' << 8 | 'i') ? ('n' << 8 | 'g') : ('f' << 8 | 'o')))
			return false;
	} else if (magic != ('n' << 8 | 'g') && magic != ('f' << 8 | 'o')) {
		return false;
	}

	if (bitlen < 32)
		return false;
	x.flags = mad_bit_read(&ptr, 32);
	bitlen -= 32;

	if (x.flags & XING_FRAMES) {
		if (bitlen < 32)
			return false;
		x.frames = mad_bit_read(&ptr, 32);
		bitlen -= 32;
	}

	if (x.flags & XING_BYTES) {
		if (bitlen < 32)
			return false;
		x.bytes = mad_bit_read(&ptr, 32);
		bitlen -= 32;
	}

	if (x.flags & XING_TOC) {
		if (bitlen < 800)
			return false;
		mad_bit_skip(&ptr, 800);
		bitlen -= 800;
	}

	if (x.flags & XING_SCALE) {
		if (bitlen < 32)
			return false;
		x.scale = mad_bit_read(&ptr, 32);
		bitlen -= 32;
	}

	// The LAME tag follows the 120 bytes of the Xing header, whatever it used.
	const int bits_left = XING_HEADER_BITS - (bitlen_r - bitlen);
	if (bits_left < 0 || bitlen < bits_left)
		return false;
	mad_bit_skip(&ptr, unsigned(bits_left));
	bitlen -= bits_left;

	bitlen_r = bitlen;
	return true;
}

struct lame {
	char version[10] = {};
	unsigned major = 0, minor = 0;
	float peak = 0;
	float track_gain = 0;
	unsigned encoder_delay = 0;   // samples the encoder put in front
	unsigned encoder_padding = 0; // samples it appended
};

bool parse_lame(lame &l, mad_bitptr &ptr, int &bitlen)
{
	if (bitlen < LAME_HEADER_BITS)
		return false;

	for (unsigned i = 0; i < 9; ++i)
		l.version[i] = char(mad_bit_read(&ptr, 8));
	l.version[9] = '\0';
	bitlen -= LAME_HEADER_BITS;

	if (strncmp(l.version, "LAME", 4) != 0 ||
	    sscanf(l.version + 4, "%u.%u", &l.major, &l.minor) != 2)
		return false;

	g_debug("detected LAME version %i.%i (\"%s\")\n", int(l.major), int(l.minor), l.version);

	// Before 3.95 LAME stored the gain 6 dB too low.
	const float adjustment = l.major < 3 || (l.major == 3 && l.minor < 95) ? 6.0f : 0.0f;

	mad_bit_skip(&ptr, 16); // revision and VBR method, lowpass

	// A 9.23 fixed-point value.
	const uint32_t peak = uint32_t(mad_bit_read(&ptr, 32));
	l.peak = float(double(uint32_t(peak << 5)) / double(1 << MAD_F_FRACBITS));
	g_debug("LAME peak found: %f\n", double(l.peak));

	const unsigned name = unsigned(mad_bit_read(&ptr, 3));
	const unsigned originator = unsigned(mad_bit_read(&ptr, 3));
	const bool negative = mad_bit_read(&ptr, 1) != 0;
	const int value = int(mad_bit_read(&ptr, 9));
	if (value != 0 && name == 1 && originator != 0) {
		l.track_gain = float(negative ? -value : value) / 10.0f + adjustment;
		g_debug("LAME track gain found: %f\n", double(l.track_gain));
	} else {
		l.track_gain = 0;
	}

	mad_bit_skip(&ptr, 16); // album gain, never used
	mad_bit_skip(&ptr, 16); // encoding flags, ATH type, bit rate

	l.encoder_delay = unsigned(mad_bit_read(&ptr, 12));
	l.encoder_padding = unsigned(mad_bit_read(&ptr, 12));
	g_debug("encoder delay is %i, encoder padding is %i\n", int(l.encoder_delay),
	        int(l.encoder_padding));

	mad_bit_skip(&ptr, 80); // misc, mp3 gain, preset, music length, music CRC
	mad_bit_read(&ptr, 16); // CRC of the tag, not checked
	return true;
}

// Finds and decodes the first frame, estimates or reads the duration and allocates
// the frame tables. tag_r and replay_gain_r may be nullptr (not collected).
bool decode_first_frame(mp3_data &d, owned_tag *tag_r, owned_replay_gain *replay_gain_r)
{
	mad_bitptr ancillary;
	int ancillary_bits = 0;
	for (;;) {
		mp3_action ret;
		do
			ret = decode_next_frame_header(d, tag_r, replay_gain_r);
		while (ret == mp3_action::again);
		if (ret == mp3_action::stop)
			return false;
		if (ret == mp3_action::skip)
			continue;

		// A scan for the duration stops at a header frame's silent body; a decode
		// goes on from the decoded frame.
		if (d.dec == nullptr && header_frame_ancillary(d, &ancillary, &ancillary_bits))
			break;

		do
			ret = decode_next_frame(d);
		while (ret == mp3_action::again);
		if (ret == mp3_action::stop)
			return false;
		if (ret == mp3_action::ok) {
			ancillary = d.stream.anc_ptr;
			ancillary_bits = int(d.stream.anc_bitlen);
			break;
		}
	}

	const mad_header &header = d.frame.header;
	const double remaining = double(d.is->size) - double(this_frame_offset(d));
	const long frame_ms = mad_timer_count(header.duration, MAD_UNITS_MILLISECONDS);
	unsigned long table_size;
	if (remaining <= 0 || header.bitrate == 0 || frame_ms <= 0) {
		d.total_time = 0;
		table_size = FRAMES_CUSHION;
	} else {
		const double total = remaining * 8.0 / double(header.bitrate);
		d.total_time = float(total);
		const double frames = total / (double(frame_ms) / 1000.0) + FRAMES_CUSHION;
		table_size =
		        frames < double(ULONG_MAX) ? static_cast<unsigned long>(frames) : ULONG_MAX;
	}

	// The Xing frame takes a table slot of its own ahead of the frames it counts.
	bool counted = false;
	mad_bitptr ptr = ancillary;
	int bitlen = ancillary_bits;
	xing x;
	if (parse_xing(x, ptr, bitlen)) {
		d.found_xing = true;
		d.mute = mute_mode::skip_one;

		if ((x.flags & XING_FRAMES) && x.frames != 0) {
			table_size = x.frames;
			counted = true;
			// A count refused below could overflow libmad's timer.
			if (x.frames <= MAX_FRAMES) {
				mad_timer_t duration = header.duration;
				mad_timer_multiply(&duration, long(x.frames));
				d.total_time = float(timer_seconds(duration));
			}
		}

		// The LAME tag tells the gapless cut and the gain, which a scan for the
		// duration has no use for.
		lame l;
		if (d.dec != nullptr && parse_lame(l, ptr, bitlen)) {
			if (gapless_playback && d.is->seekable) {
				d.drop_start_samples = l.encoder_delay + DECODER_DELAY;
				// The decoder's delay moves the padding by as much; where the
				// last frame is unknown nothing is cut at the end.
				if (counted && l.encoder_padding > DECODER_DELAY)
					d.drop_end_samples = l.encoder_padding - DECODER_DELAY;
			}

			if (replay_gain_r != nullptr && *replay_gain_r == nullptr &&
			    l.track_gain != 0) {
				replay_gain_r->reset(replay_gain_info_new());
				(*replay_gain_r)->tuples[REPLAY_GAIN_TRACK].gain = l.track_gain;
				(*replay_gain_r)->tuples[REPLAY_GAIN_TRACK].peak = l.peak;
			}
		}
	}

	if (table_size == 0)
		return false;

	if (table_size > MAX_FRAMES) {
		g_warning("mp3 file header indicates too many frames: %lu\n", table_size);
		return false;
	}

	d.max_frames = unsigned(table_size) + (counted ? 1 : 0);
	d.frame_offsets.reset(new (std::nothrow) uint32_t[d.max_frames]);
	d.times.reset(new (std::nothrow) mad_timer_t[d.max_frames]);
	return d.frame_offsets != nullptr && d.times != nullptr;
}

void mp3_seek(mp3_data &d)
{
	assert(d.is->seekable);

	const double where = decoder_seek_where(d.dec);
	d.seek_where = where;

	unsigned i = 0;
	while (i < d.highest_frame && timer_seconds(d.times[i]) < where)
		++i;

	if (i >= d.highest_frame) {
		// Beyond what was read: read on (headers only) until the target.
		d.mute = mute_mode::seek;
		decoder_command_finished(d.dec);
		return;
	}

	// Back to the table's offset of the frame holding the target, less the frames
	// that prime the decoder for it.
	unsigned priming = 0;
	if (i > 0 && d.frame_offsets[i] > d.frame_offsets[i - 1])
		priming = seek_priming_frames(d.frame_offsets[i] - d.frame_offsets[i - 1]);
	const unsigned first = i - std::min(i, priming);
	if (!input_stream_seek(d.is, input_offset(d.frame_offsets[first]), SEEK_SET)) {
		decoder_seek_error(d.dec);
		return;
	}

	mad_stream_buffer(&d.stream, d.input_buffer, 0);
	d.stream.error = MAD_ERROR_NONE;
	d.eof_guard = false;
	d.current_frame = first;
	d.mute = mute_mode::seek;
	decoder_command_finished(d.dec);
}

// Synthesises the frame and sends what the gapless counts keep of it. False when
// decoding ends.
bool synth_and_send(mp3_data &d)
{
	mad_synth_frame(&d.synth, &d.frame);
	const mad_pcm &pcm = d.synth.pcm;
	const unsigned n = pcm.length;
	if (n == 0)
		return true;

	if (!d.found_first_frame) {
		d.drop_start_frames = d.drop_start_samples / n;
		d.drop_start_samples %= n;
		d.drop_end_frames = d.drop_end_samples / n;
		d.drop_end_samples %= n;
		d.found_first_frame = true;
	}

	if (d.drop_start_frames > 0) {
		--d.drop_start_frames;
		return true;
	}

	// Frame numbers count from 1, the Xing frame included.
	if (d.drop_end_frames > 0 && d.current_frame + d.drop_end_frames == d.max_frames + 1)
		return false;

	const bool last_kept =
	        d.drop_end_samples != 0 && d.current_frame + d.drop_end_frames == d.max_frames;

	unsigned i = 0;
	if (!d.decoded_first_frame) {
		i = d.drop_start_samples;
		d.decoded_first_frame = true;
	}

	unsigned length = n;
	if (last_kept)
		length = n > d.drop_end_samples ? n - d.drop_end_samples : 0;

	const unsigned channels = d.channels;
	const unsigned per_call = unsigned(OUTPUT_BUFFER_SIZE) / channels;
	while (i < length) {
		const unsigned count = std::min(per_call, length - i);

		// A frame whose channel count differs from the announced one still fills
		// every announced channel.
		int32_t *dest = d.output_buffer;
		for (unsigned j = 0; j < count; ++j)
			for (unsigned c = 0; c < channels; ++c)
				*dest++ = mad_sample_to_24(
				        pcm.samples[c < pcm.channels ? c : 0][i + j]);

		const decoder_command command = decoder_data(
		        d.dec, d.is, d.output_buffer,
		        size_t(count) * channels * sizeof(d.output_buffer[0]), d.elapsed_time,
		        uint16_t(d.bit_rate / 1000), d.replay_gain.get());
		if (command == DECODE_COMMAND_SEEK) {
			mp3_seek(d);
			return true;
		}
		if (command != DECODE_COMMAND_NONE)
			return false;

		i += count;
	}

	return !last_kept;
}

// Whether the body of the frame whose header was read last is decoded.
bool body_wanted(const mp3_data &d)
{
	switch (d.mute) {
	case mute_mode::none:
		return true;
	case mute_mode::skip_one:
		return false;
	case mute_mode::seek:
		break;
	}

	// The frame's end as its bookkeeping will say, then that of the priming frames.
	mad_timer_t end = d.timer;
	if (d.current_frame < d.highest_frame)
		end = d.times[d.current_frame];
	else
		mad_timer_add(&end, d.frame.header.duration);

	const size_t length = size_t(d.stream.next_frame - d.stream.this_frame);
	mad_timer_t priming = d.frame.header.duration;
	mad_timer_multiply(&priming, seek_priming_frames(length));
	mad_timer_add(&end, priming);
	return timer_seconds(end) >= d.seek_where;
}

// Processes the current frame and reads the next one. False when decoding ends.
bool mp3_read(mp3_data &d)
{
	// Every frame whose header was read takes its place in time, even one whose body
	// could not be decoded, so that the frame numbers and times stay exact.
	if (d.current_frame < d.highest_frame) {
		// Seen before a backward seek.
		d.timer = d.times[d.current_frame];
	} else {
		d.bit_rate = d.frame.header.bitrate;
		if (d.current_frame < d.max_frames)
			++d.highest_frame;
		else
			d.current_frame = d.max_frames - 1; // the last slot is reused

		d.frame_offsets[d.current_frame] = uint32_t(this_frame_offset(d));
		mad_timer_add(&d.timer, d.frame.header.duration);
		d.times[d.current_frame] = d.timer;
	}
	++d.current_frame;
	d.elapsed_time = float(timer_seconds(d.timer));

	// The Xing frame holds no audio, also when a seek comes back to it.
	const bool audible = d.body_decoded && !(d.found_xing && d.current_frame == 1);
	bool play = false;
	switch (d.mute) {
	case mute_mode::skip_one:
		d.mute = mute_mode::none;
		break;
	case mute_mode::seek:
		// The first frame that ends at or after the target is played.
		if (timer_seconds(d.timer) < d.seek_where)
			break;
		d.mute = mute_mode::none;
		play = audible;
		break;
	case mute_mode::none:
		play = audible;
		break;
	}

	if (play) {
		if (!synth_and_send(d))
			return false;
	} else if (d.body_decoded) {
		// Not played, but the synthesis filter stays in step.
		mad_synth_frame(&d.synth, &d.frame);
	}

	for (;;) {
		mp3_action ret;
		do {
			owned_tag tag;
			ret = decode_next_frame_header(d, &tag, &d.replay_gain);
			if (tag != nullptr)
				decoder_tag(d.dec, d.is, tag.get());
		} while (ret == mp3_action::again);
		if (ret == mp3_action::stop)
			return false;
		if (ret == mp3_action::skip)
			continue;

		d.body_decoded = body_wanted(d);
		if (d.body_decoded) {
			do
				ret = decode_next_frame(d);
			while (ret == mp3_action::again);
			if (ret == mp3_action::stop)
				return false;
			if (ret == mp3_action::skip)
				d.body_decoded = false;
		}

		return true;
	}
}

bool mad_plugin_init(const config_param *)
{
	gapless_playback = config_get_bool(CONF_GAPLESS_MP3_PLAYBACK, true);
	return true;
}

void mad_decode(decoder *dec, input_stream *is)
{
	const auto d = std::make_unique<mp3_data>(dec, is);

	owned_tag tag;
	if (!decode_first_frame(*d, &tag, &d->replay_gain)) {
		if (decoder_get_command(dec) == DECODE_COMMAND_NONE)
			g_warning("Input does not appear to be a mp3 bit stream.\n");
		return;
	}

	d->channels = MAD_NCHANNELS(&d->frame.header);
	const audio_format format{d->frame.header.samplerate, 24, uint8_t(d->channels), false};
	decoder_initialized(dec, format, is->seekable, d->total_time);

	if (tag != nullptr) {
		decoder_tag(dec, is, tag.get());
		tag.reset();
	}

	while (mp3_read(*d)) {
	}

	// The stream ended before a forward seek reached its target.
	if (decoder_get_command(dec) == DECODE_COMMAND_SEEK && d->mute == mute_mode::seek)
		decoder_command_finished(dec);
}

// A tag of the duration alone, in whole seconds; nullptr (logged) without one.
tag *duration_tag(const char *path, float total_time)
{
	const int time = total_time >= 0 ? int(total_time + 0.5f) : -1;
	if (time < 0) {
		g_debug("Failed to get total song time from: %s", path);
		return nullptr;
	}

	tag *t = tag_new();
	t->time = time;
	return t;
}

tag *mad_stream_tag_dup(const char *path, input_stream *is)
{
	const auto d = std::make_unique<mp3_data>(nullptr, is);
	return duration_tag(path, decode_first_frame(*d, nullptr, nullptr) ? d->total_time : -1);
}

tag *mad_tag_dup(const char *path)
{
	input_stream is;
	if (!input_stream_open(&is, path))
		return duration_tag(path, -1);

	tag *t = mad_stream_tag_dup(path, &is);
	input_stream_close(&is);
	return t;
}

const char *const mad_suffixes[] = {"mp3", "mp2", nullptr};
const char *const mad_mime_types[] = {"audio/mpeg", nullptr};

} // namespace

int32_t mad_sample_to_24(int32_t sample)
{
	// Round at the lowest kept bit, then clip to [-1, 1).
	const int64_t x = int64_t(sample) + (1 << (MAD_F_FRACBITS - 24));
	if (x >= MAD_F_ONE)
		return 8388607;
	if (x < -MAD_F_ONE)
		return -8388608;
	return int32_t(x >> (MAD_F_FRACBITS + 1 - 24));
}

const decoder_plugin mad_decoder_plugin = {
        .name = "mad",
        .init = mad_plugin_init,
        .stream_decode = mad_decode,
        .tag_dup = mad_tag_dup,
        .stream_tag_dup = mad_stream_tag_dup,
        .suffixes = mad_suffixes,
        .mime_types = mad_mime_types,
};

} // namespace qlx
