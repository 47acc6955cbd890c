// fifo_output_test.cpp — the daemon playing into a named pipe: to a reader of the test's
// own, which must get the songs exactly, and to a real multi-room server and client.
#include "integration/harness.h"
#include "skip_missing.h"
#include "unit/output/fifo_reader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qlx::test;

namespace {

std::string to_string(const std::vector<unsigned char> &v)
{
	return std::string(v.begin(), v.end());
}

// The daemon with a music directory holding one song and the fifo output, started by
// start() once the test has set up the pipe's reader.
class fifo_playback : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *fixtures = getenv("QLX_FIXTURES");
		if (fixtures == nullptr)
			QLX_SKIP_MISSING() << "QLX_FIXTURES is not set";
		song = std::string(fixtures) + "/rooms/sweep.flac";
		pcm = read_file(std::string(fixtures) + "/rooms/sweep.raw");
		if (access(song.c_str(), R_OK) != 0 || pcm.empty())
			QLX_SKIP_MISSING() << "no fixtures in " << fixtures << "/rooms";

		music = d.path("music");
		ASSERT_EQ(mkdir(music.c_str(), 0755), 0);
		write_file(music + "/sweep.flac", read_file(song));
		fifo = d.path("fifo");
	}

	void TearDown() override
	{
		if (!d.running())
			return;
		c.close();
		d.send_signal(SIGTERM);
		EXPECT_TRUE(d.wait_exit().exited_with(0)) << d.err();
	}

	void start()
	{
		const auto conf = d.write_config("music_directory \"" + music + "\"\n" +
		                                 "db_file \"" + d.path("db") + "\"\n" +
		                                 "audio_output {\n\ttype \"fifo\"\n\tname \"rooms\"\n"
		                                 "\tpath \"" + fifo + "\"\n}\n");
		ASSERT_TRUE(d.start({"--no-daemon", "--stdout", "--verbose", conf}));
		ASSERT_TRUE(d.wait_for_tcp(d.port())) << d.err();
		ASSERT_TRUE(c.connect_tcp(d.port()));
		ASSERT_EQ(c.command("update").value_or("").rfind("updating_db: ", 0), 0u);
		ASSERT_TRUE(wait_status([](const std::string &s) {
			return s.find("updating_db") == std::string::npos;
		}));
	}

	// Plays the queue to its end.
	void play_to_the_end()
	{
		EXPECT_EQ(c.command("play"), "OK\n");
		EXPECT_TRUE(wait_status([](const std::string &s) {
			return s.find("state: play") != std::string::npos;
		}));
		EXPECT_TRUE(wait_status([](const std::string &s) {
			return s.find("state: stop") != std::string::npos;
		})) << d.err();
	}

	bool wait_status(const std::function<bool(const std::string &)> &pred)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		do {
			if (pred(c.command("status").value_or("")))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		} while (std::chrono::steady_clock::now() < deadline);
		return false;
	}

	daemon_process d;
	line_client c;
	std::string song, pcm, music, fifo;
};

TEST_F(fifo_playback, a_reader_gets_the_songs_exactly_and_whole)
{
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	fifo_reader reader(fifo);
	start();
	ASSERT_EQ(c.command("add sweep.flac"), "OK\n");
	ASSERT_EQ(c.command("add sweep.flac"), "OK\n");
	play_to_the_end();
	TearDown();

	EXPECT_TRUE(without_silence(to_string(reader.stop())) == pcm + pcm)
	        << "what the reader got differs from the songs";
}

TEST_F(fifo_playback, with_no_reader_the_song_takes_its_own_time)
{
	start();
	ASSERT_EQ(c.command("add sweep.flac"), "OK\n");
	const auto before = std::chrono::steady_clock::now();
	play_to_the_end();
	EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3500));
	struct stat st;
	ASSERT_EQ(stat(fifo.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A program of the multi-room system, with a home of its own in the test's directory;
// terminated with the test.
class child_process {
public:
	child_process(const std::string &home, const std::vector<std::string> &args,
	              const std::string &log)
	{
		pid_ = fork();
		if (pid_ != 0)
			return;
		setenv("HOME", home.c_str(), 1);
		const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		dup2(fd, 2);
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	~child_process()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		int status;
		waitpid(pid_, &status, 0);
	}
	child_process(const child_process &) = delete;
	child_process &operator=(const child_process &) = delete;

private:
	pid_t pid_ = -1;
};

bool have_program(const char *name)
{
	const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
	return system(command.c_str()) == 0;
}

// The server reads the pipe and sends the audio uncompressed; its client writes what it
// plays to a file. The client keeps in step with the server's clock by dropping or
// repeating a few frames now and then, so what it plays is compared block by block: the
// blocks must be the song's own, in order, from its start to its end.
TEST_F(fifo_playback, a_multi_room_client_plays_the_song)
{
	if (!have_program("snapserver") || !have_program("snapclient"))
		QLX_SKIP_MISSING() << "snapserver or snapclient is not installed";

	const unsigned stream_port = pick_free_port();
	const std::string conf = d.write("snapserver.conf",
	                                 "[server]\ndatadir = " + d.dir() +
	                                         "\n[http]\nenabled = false\n"
	                                         "[tcp]\nenabled = false\n"
	                                         "[stream]\nbind_to_address = 127.0.0.1\n"
	                                         "port = " + std::to_string(stream_port) +
	                                         "\nsource = pipe://" + fifo +
	                                         "?name=qlx&sampleformat=44100:16:2"
	                                         "&codec=pcm&mode=read\n"
	                                         "[logging]\nsink = stderr\n");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
	child_process server(d.dir(), {"snapserver", "-c", conf}, d.path("server.log"));
	ASSERT_TRUE(d.wait_for_tcp(stream_port)) << read_file(d.path("server.log"));
	const std::string played = d.path("client.raw");
	child_process client(d.dir(),
	                     {"snapclient", "-h", "127.0.0.1", "-p", std::to_string(stream_port),
	                      "--hostID", "qlx-test", "--player", "file:filename=" + played,
	                      "--logsink", "stderr"},
	                     d.path("client.log"));
	ASSERT_TRUE(d.wait_for_text(d.path("client.log"), "Codec: pcm"))
	        << read_file(d.path("client.log"));

	start();
	ASSERT_EQ(c.command("add sweep.flac"), "OK\n");
	play_to_the_end();
	// The client plays a second behind the server.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));

	const std::string got = read_file(played);
	constexpr size_t BLOCK = 4096;
	size_t blocks = 0, found = 0, first = std::string::npos, previous = 0;
	bool in_order = true;
	for (size_t i = 0; i + BLOCK <= got.size(); i += BLOCK) {
		const std::string_view block(got.data() + i, BLOCK);
		if (block.find('\0') == 0 && block.find_first_not_of('\0') == std::string::npos)
			continue; // silence before and after the song
		++blocks;
		const size_t at = pcm.find(block);
		if (at == std::string::npos)
			continue; // one that the client corrected
		++found;
		if (first == std::string::npos)
			first = at;
		else if (at <= previous)
			in_order = false;
		previous = at;
	}

	const size_t second = 44100 * 4;
	ASSERT_GT(blocks, pcm.size() / BLOCK / 2) << "the client played too little";
	EXPECT_GE(found * 10, blocks * 8) << found << " of " << blocks << " blocks are the song's";
	EXPECT_TRUE(in_order);
	EXPECT_LT(first, second / 4) << "the song's start is missing";
	EXPECT_GT(previous + BLOCK, pcm.size() - second / 4) << "the song's end is missing";
}

} // namespace
