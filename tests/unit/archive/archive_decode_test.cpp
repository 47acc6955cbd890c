// archive_decode_test.cpp — a FLAC file inside a bzip2 archive decoded by the real
// decoder thread and "flac" stream decoder, its PCM compared bit for bit with the source.
#include "input/archive_input_plugin.h"

#include "archive/archive_list.h"
#include "core/conf.h"
#include "db/path_charset.h"
#include "db/song.h"
#include "db/tag.h"
#include "db/tag_pool.h"
#include "decoder/decoder_list.h"
#include "decoder/flac_plugin.h"
#include "input/file_input_plugin.h"
#include "input/input_api.h"
#include "player/decoder_control.h"
#include "player/decoder_output_format.h"
#include "unit/archive/archive_fixture.h"
#include "unit/file_text.h"
#include "unit/player/pipe_consumer.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qlx {
namespace {

// "bz2fixture://PATH": PATH below the archive fixtures, opened by the "archive" plug-in
// as a stream, so that the stream decoder (not the file decoder) reads the member.
bool bz2fixture_open(input_stream *is, const char *uri)
{
	static constexpr char prefix[] = "bz2fixture://";
	if (!g_str_has_prefix(uri, prefix))
		return false;
	return archive_input_plugin.open(is, fixture(uri + strlen(prefix)).c_str());
}

// The member stream brings its own slots; these complete the record.
void unused_close(input_stream *) {}
size_t unused_read(input_stream *, void *, size_t)
{
	return 0;
}
bool unused_eof(input_stream *)
{
	return true;
}

constexpr input_plugin bz2fixture_plugin = {
        .name = "bz2fixture",
        .open = bz2fixture_open,
        .close = unused_close,
        .read = unused_read,
        .eof = unused_eof,
};

const input_plugin *const test_input_plugins[] = {&file_input_plugin, &bz2fixture_plugin,
                                                  nullptr};
const decoder_plugin *const test_decoder_plugins[] = {&flac_decoder_plugin, nullptr};

// The source PCM (raw little-endian 16-bit) in host order, as the decoder delivers it.
std::vector<uint8_t> source_pcm()
{
	const std::string raw = test::read_text(fixture("song.raw"));
	std::vector<uint8_t> pcm;
	for (size_t i = 0; i + 1 < raw.size(); i += 2) {
		const auto v = int16_t(uint8_t(raw[i]) | uint8_t(raw[i + 1]) << 8);
		const auto *p = reinterpret_cast<const uint8_t *>(&v);
		pcm.insert(pcm.end(), p, p + 2);
	}
	return pcm;
}

class archive_decode : public ::testing::Test, public test::pipe_consumer {
protected:
	void SetUp() override
	{
		config_global_init();
		tag_pool_init();
		tag_lib_init();
		path_set_fs_charset("UTF-8");
		archive_plugin_init_all();
		decoder_plugin_replace_list(test_decoder_plugins);
		decoder_plugin_init_all();
		input_stream_replace_plugins(test_input_plugins);
		input_stream_global_init();
		decoder_set_output_format_source(nullptr);
		notify_init(player_notify);
		dc_init();
	}

	void TearDown() override
	{
		stop_decoder();
		dc_deinit();
		notify_deinit(player_notify);
		for (song *s : songs)
			song_free(s);
		input_stream_global_finish();
		input_stream_replace_plugins(nullptr);
		decoder_plugin_deinit_all();
		decoder_plugin_replace_list(nullptr);
		archive_plugin_deinit_all();
		tag_pool_deinit();
		path_global_finish();
		config_global_finish();
	}

	std::vector<song *> songs;
};

TEST_F(archive_decode, flac_member_decodes_bit_for_bit_and_a_truncated_one_ends)
{
	const std::vector<uint8_t> source = source_pcm();
	ASSERT_FALSE(source.empty());
	start_decoder();

	for (const char *name : {"song.flac.bz2/song.flac", "truncated.flac.bz2/song.flac"}) {
		SCOPED_TRACE(name);
		const bool whole = g_str_has_prefix(name, "song");
		songs.push_back(song_remote_new((std::string("bz2fixture://") + name).c_str()));
		received.clear();
		dc_start(player_notify, songs.back());
		// A truncated member must end the song, not keep the decoder waiting.
		drain();

		EXPECT_EQ(state(), DECODE_STATE_STOP);
		EXPECT_EQ(dc.in_audio_format, (audio_format{44100, 16, 2, false}));
		EXPECT_FALSE(dc.seekable);
		const std::vector<uint8_t> pcm = received_pcm();
		if (whole) {
			EXPECT_TRUE(pcm == source) << pcm.size() << " of " << source.size();
			continue;
		}
		EXPECT_GT(pcm.size(), 0u);
		EXPECT_LT(pcm.size(), source.size());
		EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), source.begin()));
	}
}

} // namespace
} // namespace qlx
