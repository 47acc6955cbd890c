// flac_decode_test.cpp — the "flac" and "oggflac" plug-ins driven through the real
// decoder thread and decoder API into a music pipe, their PCM compared bit for bit
// with the source PCM of the fixtures (tests/fixtures/gen/flac.sh).
#include "decoder/flac_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "core/notify.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/decoder_api.h"
#include "decoder/decoder_list.h"
#include "input/file_input_plugin.h"
#include "input/input_api.h"
#include "pcm/replay_gain.h"
#include "player/decoder_control.h"
#include "player/decoder_output_format.h"
#include "player/decoder_thread.h"
#include "player/music_buffer.h"
#include "player/music_chunk.h"
#include "player/music_pipe.h"
#include "unit/player/pipe_consumer.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qlx {
namespace {

using test::received_chunk;

std::string fixture(const std::string &name)
{
	const char *dir = g_getenv("QLX_FIXTURES");
	if (dir == nullptr) {
		ADD_FAILURE() << "QLX_FIXTURES is not set";
		return name;
	}
	return std::string(dir) + "/flac/" + name;
}

std::vector<uint8_t> read_file(const std::string &path)
{
	gchar *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
		ADD_FAILURE() << "cannot read " << path;
		return {};
	}
	const unique_gchar owned(contents);
	return std::vector<uint8_t>(contents, contents + length);
}

// The PCM the decoder API receives for a raw little-endian source of `bits`: host
// order, 24-bit samples sign-extended into 32-bit words.
std::vector<uint8_t> source_pcm(const std::string &raw_name, unsigned bits)
{
	const std::vector<uint8_t> raw = read_file(fixture(raw_name));
	std::vector<uint8_t> pcm;
	if (bits == 8)
		return raw;

	if (bits == 16) {
		for (size_t i = 0; i + 1 < raw.size(); i += 2) {
			const auto v = int16_t(raw[i] | raw[i + 1] << 8);
			const auto *p = reinterpret_cast<const uint8_t *>(&v);
			pcm.insert(pcm.end(), p, p + 2);
		}
		return pcm;
	}

	for (size_t i = 0; i + 2 < raw.size(); i += 3) {
		const int32_t v = int32_t(uint32_t(raw[i]) << 8 | uint32_t(raw[i + 1]) << 16 |
		                          uint32_t(raw[i + 2]) << 24) >>
		                  8;
		const auto *p = reinterpret_cast<const uint8_t *>(&v);
		pcm.insert(pcm.end(), p, p + 4);
	}
	return pcm;
}

// "fixture://NAME": a fixture file as a remote stream, so that the plug-ins' stream
// decoders (not the file decoder) read it through the input layer.
bool fixture_open(input_stream *is, const char *uri)
{
	static constexpr char prefix[] = "fixture://";
	if (!g_str_has_prefix(uri, prefix))
		return false;
	return file_input_plugin.open(is, fixture(uri + strlen(prefix)).c_str());
}

// The file plug-in takes the stream over once it is open; these only complete the
// record.
void fixture_close(input_stream *is)
{
	file_input_plugin.close(is);
}

size_t fixture_read(input_stream *is, void *ptr, size_t size)
{
	return file_input_plugin.read(is, ptr, size);
}

bool fixture_eof(input_stream *is)
{
	return file_input_plugin.eof(is);
}

constexpr input_plugin fixture_input_plugin = {
        .name = "fixture",
        .open = fixture_open,
        .close = fixture_close,
        .read = fixture_read,
        .eof = fixture_eof,
};

const input_plugin *const test_input_plugins[] = {&file_input_plugin, &fixture_input_plugin,
                                                  nullptr};

const decoder_plugin *const test_decoder_plugins[] = {&oggflac_decoder_plugin, &flac_decoder_plugin,
                                                      nullptr};

// Sample offsets of the s16.flac cue sheet: three tracks and the lead-out.
constexpr uint64_t cue_offsets[] = {0, 44100, 155820, 264600};
constexpr size_t s16_frame = 4;      // bytes per 16-bit stereo frame
constexpr uint64_t s16_block = 4096; // samples per FLAC frame of s16.flac

class flac_decode : public ::testing::Test, public test::pipe_consumer {
protected:
	void SetUp() override
	{
		config_global_init();
		tag_pool_init();
		tag_lib_init();
		path_set_fs_charset("UTF-8");

		decoder_plugin_replace_list(test_decoder_plugins);
		decoder_plugin_init_all();
		input_stream_replace_plugins(test_input_plugins);
		input_stream_global_init();
		decoder_set_output_format_source(nullptr);
		saved_replay_gain_mode = replay_gain_mode;

		log_handler = g_log_set_handler("flac", GLogLevelFlags(G_LOG_LEVEL_MASK),
		                                collect_log, this);

		notify_init(player_notify);
		dc_init();
	}

	void TearDown() override
	{
		stop_decoder();
		dc_deinit();
		notify_deinit(player_notify);
		g_log_remove_handler("flac", log_handler);

		received.clear();
		for (song *s : songs)
			song_free(s);

		replay_gain_mode = saved_replay_gain_mode;
		input_stream_global_finish();
		input_stream_replace_plugins(nullptr);
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(nullptr);
		tag_pool_deinit();
		path_global_finish();
		config_global_finish();
	}

	static void collect_log(const gchar *, GLogLevelFlags level, const gchar *message,
	                        gpointer data)
	{
		auto *self = static_cast<flac_decode *>(data);
		if ((level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) == 0)
			return;
		const std::lock_guard lock(self->log_mutex);
		self->warnings.emplace_back(message);
	}

	std::vector<std::string> logged_warnings()
	{
		const std::lock_guard lock(log_mutex);
		return warnings;
	}

	song *local_song(const std::string &name)
	{
		songs.push_back(song_file_new(fixture(name).c_str(), nullptr));
		return songs.back();
	}

	song *remote_song(const std::string &name)
	{
		songs.push_back(song_remote_new(("fixture://" + name).c_str()));
		return songs.back();
	}

	void play(song *s)
	{
		received.clear();
		dc_start(player_notify, s);
		drain();
	}

	// Starts the song and lets the decoder fill the pipe, so that it is in the
	// middle of the song.
	void start_and_fill(song *s, unsigned n)
	{
		received.clear();
		dc_start(player_notify, s);
		while (!music_pipe_wake_at(pipe, n) && state() != DECODE_STATE_STOP &&
		       state() != DECODE_STATE_ERROR)
			notify_wait(player_notify);
	}

	// The bytes of s16's source from sample `from` up to sample `to`.
	std::vector<uint8_t> s16_slice(uint64_t from, uint64_t to)
	{
		if (s16.empty())
			s16 = source_pcm("s16.raw", 16);
		to = std::min<uint64_t>(to, s16.size() / s16_frame);
		return std::vector<uint8_t>(s16.begin() + ptrdiff_t(from * s16_frame),
		                            s16.begin() + ptrdiff_t(to * s16_frame));
	}

	std::vector<song *> songs;
	std::vector<uint8_t> s16;

	guint log_handler = 0;
	std::mutex log_mutex;
	std::vector<std::string> warnings; // guarded by log_mutex

	int saved_replay_gain_mode = REPLAY_GAIN_OFF;
};

TEST_F(flac_decode, files_and_streams_decode_bit_for_bit)
{
	start_decoder();
	const struct {
		const char *name;
		bool remote; // through the stream decoder rather than the file decoder
		const char *raw;
		audio_format format;
		float total_time;
	} cases[] = {
	        {"s16.flac", false, "s16.raw", {44100, 16, 2, false}, 6.0f},
	        {"s16.flac", true, "s16.raw", {44100, 16, 2, false}, 6.0f},
	        {"s24m.flac", false, "s24m.raw", {48000, 24, 1, false}, 1.5f},
	        {"s24m.flac", true, "s24m.raw", {48000, 24, 1, false}, 1.5f},
	        {"s8m.flac", false, "s8m.raw", {22050, 8, 1, false}, 0.7f},
	        // Ogg FLAC has no file decoder: a local file goes through its stream.
	        {"s16m.oga", false, "s16m.raw", {22050, 16, 1, false}, 2.0f},
	        {"s16m.oga", true, "s16m.raw", {22050, 16, 1, false}, 2.0f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + (c.remote ? " as a stream" : " as a file"));
		play(c.remote ? remote_song(c.name) : local_song(c.name));

		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format, c.format);
		EXPECT_TRUE(dc.seekable);
		EXPECT_NEAR(dc.total_time, c.total_time, 1e-3);

		const unsigned bits = c.format.bits;
		EXPECT_TRUE(received_pcm() == source_pcm(c.raw, bits));

		ASSERT_FALSE(received.empty());
		const unsigned frame_size = audio_format_frame_size(c.format);
		// A chunk is stamped with the time of the first piece written into it,
		// which may have begun in the chunk before.
		const double piece = double(4080 / frame_size) / c.format.sample_rate;
		uint64_t frames = 0;
		for (const received_chunk &r : received) {
			if (r.data.empty())
				continue;
			EXPECT_EQ(r.format, c.format);
			const double exact = double(frames) / c.format.sample_rate;
			EXPECT_LE(r.time, exact + 1e-6);
			EXPECT_GT(r.time, exact - piece);
			frames += r.data.size() / frame_size;
		}
		// libFLAC knows no byte positions in Ogg.
		if (!g_str_has_suffix(c.name, ".oga")) {
			EXPECT_GT(received.back().bit_rate, 0u);
		}
	}
	EXPECT_TRUE(logged_warnings().empty());
}

// The file decoder keeps its own count of the file offset for the bit rate; it must
// come out as the stream decoder's, which asks its input stream, chunk for chunk.
TEST_F(flac_decode, files_and_streams_make_the_same_chunks)
{
	start_decoder();
	for (const char *name : {"s16.flac", "s24m.flac", "s8m.flac"}) {
		SCOPED_TRACE(name);
		play(local_song(name));
		std::vector<received_chunk> from_file = std::move(received);
		received.clear();
		play(remote_song(name));

		const auto pcm_only = [](std::vector<received_chunk> &chunks) {
			std::erase_if(chunks,
			              [](const received_chunk &r) { return r.data.empty(); });
		};
		pcm_only(from_file);
		pcm_only(received);
		ASSERT_EQ(from_file.size(), received.size());
		for (size_t i = 0; i < received.size(); ++i) {
			SCOPED_TRACE(i);
			EXPECT_EQ(from_file[i].data, received[i].data);
			EXPECT_EQ(from_file[i].time, received[i].time);
			EXPECT_EQ(from_file[i].bit_rate, received[i].bit_rate);
		}
		EXPECT_GT(from_file.back().bit_rate, 0u);
	}
	EXPECT_TRUE(logged_warnings().empty());
}

TEST_F(flac_decode, streams_send_their_comments_as_a_tag_before_the_pcm)
{
	start_decoder();
	const struct {
		const char *name;
		const char *title;
	} cases[] = {
	        {"s16.flac", "All"},
	        {"s16m.oga", "Ogg"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		play(remote_song(c.name));
		ASSERT_FALSE(received.empty());
		ASSERT_NE(received.front().tag, nullptr);
		EXPECT_STREQ(tag_get_value(received.front().tag.get(), TAG_ITEM_TITLE), c.title);
		for (size_t i = 1; i < received.size(); ++i)
			EXPECT_EQ(received[i].tag, nullptr) << i;
	}
}

TEST_F(flac_decode, ogg_vorbis_is_declined_by_oggflac)
{
	start_decoder();
	for (song *s : {local_song("vorbis.ogg"), remote_song("vorbis.ogg")}) {
		play(s);
		EXPECT_EQ(state(), DECODE_STATE_ERROR) << s->url;
		EXPECT_TRUE(received.empty()) << s->url;
	}
	EXPECT_TRUE(logged_warnings().empty());
}

TEST_F(flac_decode, twelve_bit_streams_are_refused)
{
	start_decoder();
	for (song *s : {local_song("s12.flac"), remote_song("s12.flac")}) {
		play(s);
		EXPECT_EQ(state(), DECODE_STATE_ERROR) << s->url;
		EXPECT_TRUE(received.empty()) << s->url;
	}
	EXPECT_EQ(logged_warnings(),
	          (std::vector<std::string>{"Invalid audio format: 8000:12:1\n",
	                                    "Invalid audio format: 8000:12:1\n"}));
}

TEST_F(flac_decode, a_truncated_file_plays_the_frames_it_holds)
{
	start_decoder();
	for (song *s : {local_song("truncated.flac"), remote_song("truncated.flac")}) {
		SCOPED_TRACE(s->url);
		play(s);
		EXPECT_EQ(state(), DECODE_STATE_STOP);

		const std::vector<uint8_t> pcm = received_pcm();
		// About 40% of the file: whole frames only, each equal to the source.
		EXPECT_EQ(pcm.size() % (s16_block * s16_frame), 0u);
		EXPECT_GT(pcm.size(), s16_slice(0, 264600).size() / 4);
		EXPECT_TRUE(pcm == s16_slice(0, pcm.size() / s16_frame));
	}
}

TEST_F(flac_decode, a_frame_that_contradicts_streaminfo_ends_the_song)
{
	start_decoder();
	for (song *s : {local_song("changing.flac"), remote_song("changing.flac")}) {
		SCOPED_TRACE(s->url);
		play(s);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		// The stereo frames before the mono ones, and nothing of those.
		EXPECT_TRUE(received_pcm() == source_pcm("changing.raw", 16));
	}
	const std::vector<std::string> expected = {
	        "frame format 44100:16:1 differs from the stream's 44100:16:2\n",
	        "decoder aborted by read\n",
	};
	EXPECT_EQ(logged_warnings(),
	          (std::vector<std::string>{expected[0], expected[1], expected[0], expected[1]}));
}

// The tracks' ends fall inside 4096-sample frames: none is played beyond its end, so the
// tracks in a row are the whole file.
TEST_F(flac_decode, virtual_tracks_play_exactly_their_slice)
{
	start_decoder();
	std::vector<uint8_t> in_a_row;
	for (unsigned n = 1; n <= 3; ++n) {
		SCOPED_TRACE(n);
		char name[32];
		snprintf(name, sizeof(name), "s16.flac/track_%03u.flac", n);
		play(local_song(name));

		const uint64_t start = cue_offsets[n - 1], end = cue_offsets[n];
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
		EXPECT_TRUE(dc.seekable);
		EXPECT_FLOAT_EQ(dc.total_time, float(double(end - start) / 44100));

		const std::vector<uint8_t> pcm = received_pcm();
		EXPECT_EQ(pcm.size(), (end - start) * s16_frame);
		EXPECT_TRUE(pcm == s16_slice(start, end));
		in_a_row.insert(in_a_row.end(), pcm.begin(), pcm.end());
		ASSERT_FALSE(received.empty());
		EXPECT_FLOAT_EQ(received.front().time, 0.0f);
	}
	EXPECT_TRUE(in_a_row == s16_slice(0, cue_offsets[3]));
	EXPECT_TRUE(logged_warnings().empty());
}

TEST_F(flac_decode, a_virtual_track_the_cue_sheet_lacks_plays_nothing)
{
	start_decoder();
	for (const char *name :
	     {"s16.flac/track_004.flac", "s16.flac/track_000.flac", "s24m.flac/track_001.flac"}) {
		play(local_song(name));
		// Without a cue sheet there is no such song; with one the track is empty.
		const bool has_cue = g_str_has_prefix(name, "s16");
		EXPECT_EQ(state(), has_cue ? DECODE_STATE_STOP : DECODE_STATE_ERROR) << name;
		EXPECT_TRUE(received_pcm().empty()) << name;
	}
}

TEST_F(flac_decode, seeks_land_on_the_rounded_sample)
{
	// A small pool keeps the decoder in the middle of the song when it seeks.
	start_decoder(8);
	const struct {
		const char *name;
		bool remote;
		double where;
		uint64_t first, last; // samples of the source that play after the seek
		unsigned channels;
	} cases[] = {
	        // 0.7 × 44100 comes out a hair below 30870 in binary: rounding finds it.
	        {"s16.flac", false, 0.7, 30870, 264600, 2},
	        {"s16.flac", true, 0.7, 30870, 264600, 2},
	        {"s16.flac", false, 4.0, 176400, 264600, 2},
	        {"s16.flac/track_002.flac", false, 0.7, 44100 + 30870, 155820, 2},
	        // The seek's own frame crosses the track's end.
	        {"s16.flac/track_002.flac", false, 2.5, 44100 + 110250, 155820, 2},
	        {"s16.flac/track_003.flac", false, 1.0, 155820 + 44100, 264600, 2},
	        {"s16m.oga", false, 1.25, 27563, 44100, 1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + (c.remote ? " as a stream" : ""));
		start_and_fill(c.remote ? remote_song(c.name) : local_song(c.name), 4);
		ASSERT_EQ(state(), DECODE_STATE_DECODE);

		ASSERT_TRUE(dc_seek(player_notify, c.where));
		drain();

		std::vector<uint8_t> expected;
		if (c.channels == 2) {
			expected = s16_slice(c.first, c.last);
		} else {
			const std::vector<uint8_t> mono = source_pcm("s16m.raw", 16);
			expected.assign(mono.begin() + ptrdiff_t(c.first * 2),
			                mono.begin() + ptrdiff_t(c.last * 2));
		}
		EXPECT_EQ(received_pcm().size(), expected.size());
		EXPECT_TRUE(received_pcm() == expected);
		ASSERT_FALSE(received.empty());
		EXPECT_NEAR(received.front().time, c.where, 1e-4);
	}
	EXPECT_TRUE(logged_warnings().empty());
}

TEST_F(flac_decode, a_seek_beyond_a_virtual_track_fails_and_the_track_plays_on)
{
	start_decoder(8);
	start_and_fill(local_song("s16.flac/track_002.flac"), 4);
	ASSERT_EQ(state(), DECODE_STATE_DECODE);

	// The track lasts 2.53 s; 3 s into it is the next track.
	EXPECT_FALSE(dc_seek(player_notify, 3.0));
	drain();
	EXPECT_EQ(state(), DECODE_STATE_STOP);

	// The frame that the seek interrupted lost its rest (all of it when the seek came
	// before its first piece, nothing when it came between two frames); the track
	// then went on from the next frame to its end.
	const std::vector<uint8_t> pcm = received_pcm();
	const std::vector<uint8_t> track = s16_slice(44100, 155820);
	ASSERT_LE(pcm.size(), track.size());
	const size_t lost = track.size() - pcm.size();
	EXPECT_LE(lost, s16_block * s16_frame);
	size_t head = 0;
	while (head < pcm.size() && pcm[head] == track[head])
		++head;
	EXPECT_GT(head, 0u);
	EXPECT_TRUE(std::equal(pcm.begin() + ptrdiff_t(head), pcm.end(),
	                       track.begin() + ptrdiff_t(head + lost)));
}

TEST_F(flac_decode, stop_ends_decoding_quietly)
{
	start_decoder(8);
	for (song *s : {local_song("s16.flac"), remote_song("s16.flac"),
	                local_song("s16.flac/track_002.flac"), local_song("s16m.oga")}) {
		SCOPED_TRACE(s->url);
		start_and_fill(s, 4);
		ASSERT_EQ(state(), DECODE_STATE_DECODE);
		dc_stop(player_notify);
		EXPECT_EQ(state(), DECODE_STATE_STOP);
		take_chunks();
	}
	EXPECT_TRUE(logged_warnings().empty());
}

TEST_F(flac_decode, replay_gain_comes_from_the_comments)
{
	start_decoder();
	const std::vector<uint8_t> source = s16_slice(0, 264600);

	// Album: REPLAYGAIN_ALBUM_GAIN is empty, so the album gain stays 0 dB.
	replay_gain_mode = REPLAY_GAIN_ALBUM;
	play(local_song("s16.flac"));
	EXPECT_TRUE(received_pcm() == source);

	// Track: -6.02 dB halves every sample.
	replay_gain_mode = REPLAY_GAIN_TRACK;
	play(local_song("s16.flac"));
	const std::vector<uint8_t> pcm = received_pcm();
	ASSERT_EQ(pcm.size(), source.size());
	size_t louder = 0, nonzero = 0;
	for (size_t i = 0; i < pcm.size(); i += 2) {
		int16_t in, out;
		memcpy(&in, &source[i], 2);
		memcpy(&out, &pcm[i], 2);
		if (std::abs(int(out)) > std::abs(int(in)) / 2 + 1)
			++louder;
		if (out != 0)
			++nonzero;
	}
	EXPECT_EQ(louder, 0u);
	EXPECT_GT(nonzero, pcm.size() / 4);
}

} // namespace
} // namespace qlx
