// fifo_output_test.cpp — the named-pipe output on its own and through the framework:
// the pipe it makes or refuses, readers that are slow, leave and come back, or never come.
#include "unit/output/fifo_reader.h"
#include "unit/output/output_test_env.h"

#include "output/fifo_output_plugin.h"
#include "output/output_api.h"
#include "output/output_list.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace qlx::test {
namespace {

// Bytes that count up, frame after frame, so that any loss, repeat or shift shows.
std::vector<unsigned char> ramp(size_t length, size_t offset = 0)
{
	std::vector<unsigned char> v(length);
	for (size_t i = 0; i < length; ++i)
		v[i] = (unsigned char)((offset + i) * 7 + (offset + i) / 251);
	return v;
}

class fifo_output : public ::testing::Test {
protected:
	void SetUp() override
	{
		config_global_init();
		char *dir = g_dir_make_tmp("qlx-fifo-XXXXXX", nullptr);
		ASSERT_NE(dir, nullptr);
		dir_ = dir;
		g_free(dir);
		path = dir_ + "/fifo";
	}

	void TearDown() override
	{
		if (data != nullptr) {
			if (opened)
				fifo_output_plugin.close(data);
			fifo_output_plugin.finish(data);
		}
		config_global_finish();
		unlink(path.c_str());
		rmdir(dir_.c_str());
	}

	// The plug-in made from an "audio_output" block with this path; null on failure.
	void *init(GError **error_r = nullptr)
	{
		load_config(output_block("fifo", "pipe", "\tpath \"" + path + "\"\n"));
		return fifo_output_plugin.init(nullptr, config_get_param(CONF_AUDIO_OUTPUT),
		                               error_r);
	}

	void start(audio_format format = CD)
	{
		data = init();
		ASSERT_NE(data, nullptr);
		ASSERT_TRUE(fifo_output_plugin.open(data, &format, nullptr));
		opened = true;
	}

	// Started with frames of six bytes (16-bit, three channels) and a reader, `*reader_r`,
	// that holds the pipe open, reads nothing yet and has made it one page long: the
	// page cuts a frame.
	void start_with_a_reader_of_one_page(int *reader_r)
	{
		ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
		*reader_r = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(*reader_r, 0);
		start({44100, 16, 3, false});
		ASSERT_EQ(fcntl(*reader_r, F_SETPIPE_SZ, 4096), 4096);
	}

	// Plays `pcm` in chunks of `chunk` bytes as the output thread does: each chunk until
	// the plug-in has taken all of it.
	void play(const std::vector<unsigned char> &pcm, size_t chunk = 4096)
	{
		for (size_t pos = 0; pos < pcm.size();) {
			const size_t size = std::min(chunk, pcm.size() - pos);
			const size_t n = fifo_output_plugin.play(data, pcm.data() + pos, size, nullptr);
			ASSERT_GT(n, 0u);
			ASSERT_LE(n, size);
			pos += n;
		}
	}

	std::string dir_, path;
	void *data = nullptr;
	bool opened = false;
};

TEST_F(fifo_output, makes_the_pipe_keeps_one_and_refuses_anything_else)
{
	data = init();
	ASSERT_NE(data, nullptr);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0660u);
	fifo_output_plugin.finish(data);
	data = nullptr;

	// One that exists is taken as it is.
	ASSERT_EQ(chmod(path.c_str(), 0600), 0);
	data = init();
	ASSERT_NE(data, nullptr);
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	fifo_output_plugin.finish(data);
	data = nullptr;

	ASSERT_EQ(unlink(path.c_str()), 0);
	ASSERT_TRUE(g_file_set_contents(path.c_str(), "not a pipe", -1, nullptr));
	GError *error = nullptr;
	EXPECT_EQ(init(&error), nullptr);
	const unique_gerror owned(error);
	ASSERT_NE(error, nullptr);
	EXPECT_NE(std::string(error->message).find("is not a FIFO"), std::string::npos);

	config_global_finish();
	config_global_init();
	load_config(output_block("fifo", "pipe"));
	GError *missing = nullptr;
	EXPECT_EQ(fifo_output_plugin.init(nullptr, config_get_param(CONF_AUDIO_OUTPUT), &missing),
	          nullptr);
	const unique_gerror owned_missing(missing);
	ASSERT_NE(missing, nullptr);
	EXPECT_NE(std::string(missing->message).find("\"path\""), std::string::npos);
}

// Slower than real time, with frames of six bytes (16-bit, three channels), which do not
// divide the pipe's capacity: playing waits for the reader and loses nothing.
TEST_F(fifo_output, a_slow_reader_gets_every_byte_in_order)
{
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	fifo_reader reader(path, 1000, std::chrono::milliseconds(10));
	const audio_format three = {44100, 16, 3, false};
	start(three);
	const auto pcm = ramp(60000);
	play(pcm, 4092);
	fifo_output_plugin.close(data);
	opened = false;

	ASSERT_TRUE(eventually([&] { return reader.size() >= pcm.size(); }));
	EXPECT_TRUE(reader.stop() == pcm);
}

TEST_F(fifo_output, a_reader_that_leaves_neither_stalls_nor_kills_and_the_next_one_goes_on)
{
	// No SIGPIPE disposition is set here: the plug-in must not depend on the daemon's.
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	start();
	const size_t second = 44100 * 4 * 4 / 10; // 0.4 s
	const auto pcm = ramp(second);

	size_t first_size = 0;
	{
		fifo_reader first(path);
		play(std::vector<unsigned char>(pcm.begin(), pcm.begin() + second / 4));
		ASSERT_TRUE(eventually([&] { return first.size() >= second / 4; }));
		first_size = first.stop().size();
	}
	EXPECT_EQ(first_size, second / 4);

	// No one reads: a tenth of a second goes to nowhere, in about that time.
	const auto before = std::chrono::steady_clock::now();
	play(std::vector<unsigned char>(pcm.begin() + second / 4, pcm.begin() + second / 2));
	EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(60));

	fifo_reader next(path);
	play(std::vector<unsigned char>(pcm.begin() + second / 2, pcm.end()));
	fifo_output_plugin.close(data);
	opened = false;
	ASSERT_TRUE(eventually([&] { return next.size() >= second / 2; }));
	const auto got = next.stop();
	EXPECT_TRUE(got == std::vector<unsigned char>(pcm.begin() + second / 2, pcm.end()));
}

TEST_F(fifo_output, without_a_reader_audio_is_discarded_at_real_time_speed)
{
	start();
	const auto before = std::chrono::steady_clock::now();
	play(ramp(44100 * 4 / 2)); // half a second
	const auto took = std::chrono::steady_clock::now() - before;
	// The first chunk only starts the clock.
	EXPECT_GE(took, std::chrono::milliseconds(400));
}

// Until drain says it holds nothing more.
void drain(void *data)
{
	const audio_output_drain_fn drain = audio_output_plugin_get_drain(&fifo_output_plugin);
	ASSERT_NE(drain, nullptr);
	ASSERT_TRUE(eventually([&] { return !drain(data); }));
}

// A reader that stops reading, frames of six bytes, a pipe of one page: the pipe takes
// part of the first block and cuts a frame, whose rest goes out before what follows a
// cancel, so that the reader still gets whole frames.
TEST_F(fifo_output, a_reader_that_stops_reading_gets_whole_frames)
{
	int stopped;
	ASSERT_NO_FATAL_FAILURE(start_with_a_reader_of_one_page(&stopped));

	const size_t block = 44100 / 20 * 6; // a twentieth of a second
	const auto pcm = ramp(block);
	EXPECT_EQ(fifo_output_plugin.play(data, pcm.data(), pcm.size(), nullptr), pcm.size());
	fifo_output_plugin.cancel(data);
	const std::vector<unsigned char> marker(6 * 100, 0xa5);
	play(marker);

	fifo_reader reader(path, 1000);
	close(stopped);
	drain(data);
	fifo_output_plugin.close(data);
	opened = false;

	// The page, the two bytes that end its last frame, the marker.
	const size_t expected = 4096 + 2 + marker.size();
	ASSERT_TRUE(eventually([&] { return reader.size() >= expected; })) << reader.size();
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	const auto got = reader.stop();
	ASSERT_EQ(got.size(), expected);
	EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4098, pcm.begin()));
	EXPECT_TRUE(std::equal(marker.begin(), marker.end(), got.end() - marker.size()));
}

// A reader that takes part of a frame and leaves, with more in the pipe: the next one,
// coming a moment later, must not find that rest, or it would be a byte off for good.
TEST_F(fifo_output, a_reader_that_leaves_mid_frame_leaves_no_rest_to_the_next)
{
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	const int first = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(first, 0);
	start();

	// Frame k holds k under a mark in its high byte, so that a shifted frame shows.
	std::vector<unsigned char> pcm;
	for (uint32_t k = 0; k < 44100; ++k) {
		const uint32_t v = 0xa5000000 | k;
		pcm.insert(pcm.end(), reinterpret_cast<const unsigned char *>(&v),
		           reinterpret_cast<const unsigned char *>(&v) + 4);
	}
	std::thread player([&] { play(pcm); });

	std::vector<unsigned char> taken(1001);
	size_t got_first = 0;
	while (got_first < taken.size()) {
		pollfd pfd = {first, POLLIN, 0};
		poll(&pfd, 1, 100);
		const ssize_t n = read(first, taken.data() + got_first, taken.size() - got_first);
		if (n > 0)
			got_first += size_t(n);
	}
	// It took from the first block, written as playing began; the next is a twentieth of
	// a second away, so a writer that sees the leaving only when it writes is still
	// holding the old pipe when the next reader comes.
	close(first);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	fifo_reader next(path);
	player.join();
	drain(data);
	fifo_output_plugin.close(data);
	opened = false;

	const auto got = next.stop();
	ASSERT_FALSE(got.empty());
	ASSERT_EQ(got.size() % 4, 0u);
	uint32_t previous = 0;
	for (size_t i = 0; i < got.size(); i += 4) {
		uint32_t v;
		memcpy(&v, got.data() + i, 4);
		ASSERT_EQ(v >> 24, 0xa5u) << "frame " << i / 4;
		if (i > 0) {
			ASSERT_EQ(v, previous + 1) << "frame " << i / 4;
		}
		previous = v;
	}
}

// A reader that holds the pipe and takes nothing must not hold the output thread, which
// would then never get to its commands: after a moment its audio is discarded at
// real-time speed. When it reads again it gets whole frames, though the pipe (one page,
// frames of six bytes) cut one before it stopped.
TEST_F(fifo_output, a_reader_that_takes_nothing_holds_playing_back_only_a_moment)
{
	int stuck;
	ASSERT_NO_FATAL_FAILURE(start_with_a_reader_of_one_page(&stuck));

	// Frame k: a mark, then k, so that a shifted or torn frame shows.
	const auto frames = [](uint32_t from, uint32_t count) {
		std::vector<unsigned char> pcm;
		for (uint32_t k = from; k < from + count; ++k) {
			const unsigned char frame[6] = {0xa5, 0x5a, (unsigned char)k,
			                                (unsigned char)(k >> 8),
			                                (unsigned char)(k >> 16),
			                                (unsigned char)(k >> 24)};
			pcm.insert(pcm.end(), frame, frame + 6);
		}
		return pcm;
	};

	const uint32_t second = 44100;
	std::atomic<bool> played{false};
	std::thread player([&] {
		play(frames(0, 2 * second));
		played = true;
	});
	const bool in_time = eventually([&] { return played.load(); });
	EXPECT_TRUE(in_time) << "the plug-in waits for a reader that takes nothing";
	fifo_reader reader(path, 1000);
	close(stuck);
	player.join();

	play(frames(2 * second, second / 2));
	drain(data);
	fifo_output_plugin.close(data);
	opened = false;

	ASSERT_TRUE(eventually([&] { return reader.size() >= 4096; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	const auto got = reader.stop();
	ASSERT_EQ(got.size() % 6, 0u) << got.size();
	uint32_t previous = 0;
	for (size_t i = 0; i < got.size(); i += 6) {
		ASSERT_TRUE(got[i] == 0xa5 && got[i + 1] == 0x5a) << "frame " << i / 6;
		uint32_t k;
		memcpy(&k, got.data() + i + 2, 4);
		if (i > 0) {
			ASSERT_GT(k, previous) << "frame " << i / 6;
		}
		previous = k;
	}
	EXPECT_EQ(previous, 2 * second + second / 2 - 1) << "the end after it read again";
}

// Through the framework: the block's "format" converts what the player hands it.
class fifo_output_framework : public output_test {};

TEST_F(fifo_output_framework, the_block_format_is_what_the_reader_gets)
{
	char *dir = g_dir_make_tmp("qlx-fifo-XXXXXX", nullptr);
	ASSERT_NE(dir, nullptr);
	const std::string path = std::string(dir) + "/fifo";
	g_free(dir);
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	fifo_reader reader(path);

	load_config(output_block("fifo", "pipe",
	                         "\tpath \"" + path + "\"\n\tformat \"44100:16:1\"\n"));
	static const audio_output_plugin *const plugins[] = {&fifo_output_plugin, nullptr};
	audio_output_plugins_set_for_test(plugins);
	audio_output_all_init(player_notify);
	started = true;

	// Stereo frames whose two channels agree become mono frames of that value.
	ASSERT_TRUE(audio_output_all_open(CD, buffer));
	std::vector<unsigned char> expected;
	for (unsigned c = 0; c < 8; ++c) {
		music_chunk *chunk = music_buffer_allocate(buffer);
		ASSERT_NE(chunk, nullptr);
		size_t room = 0;
		auto *dest = static_cast<int16_t *>(music_chunk_write(chunk, CD, 0.0f, 128, &room));
		ASSERT_GE(room, 1024u);
		for (unsigned f = 0; f < 256; ++f) {
			const int16_t v = int16_t(c * 1000 + f * 3 - 500);
			dest[2 * f] = dest[2 * f + 1] = v;
			expected.insert(expected.end(), reinterpret_cast<const unsigned char *>(&v),
			                reinterpret_cast<const unsigned char *>(&v) + 2);
		}
		music_chunk_expand(chunk, CD, 1024);
		ASSERT_TRUE(audio_output_all_play(chunk));
	}
	// Less than a block: it goes out when the player drains the outputs, as at the end
	// of the queue; the close that follows would drop it.
	ASSERT_TRUE(drained());
	audio_output_all_drain();
	ASSERT_TRUE(eventually([] { return audio_output_all_drained(); }));
	stop();

	ASSERT_TRUE(eventually([&] { return reader.size() >= expected.size(); }));
	EXPECT_TRUE(reader.stop() == expected);
	unlink(path.c_str());
	rmdir(path.substr(0, path.size() - 5).c_str());
}

} // namespace
} // namespace qlx::test
