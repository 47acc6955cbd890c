// file_input_plugin_test.cpp — the "file" input plug-in through the input_stream calls.
#include "input/file_input_plugin.h"

#include "archive/archive_list.h"
#include "core/conf.h"
#include "core/free_with.h"
#include "input/input_api.h"
#include "input/input_stream.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlx {
namespace {

std::vector<std::string> debug_messages;

void collect_debug(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
	debug_messages.emplace_back(message);
}

class file_input : public ::testing::Test {
protected:
	std::string dir;
	std::string file;   // a regular file of 100 bytes, each its own index
	std::string subdir; // a directory

	void SetUp() override
	{
		const unique_gchar tmp(g_dir_make_tmp("qlx-input-XXXXXX", nullptr));
		ASSERT_NE(tmp, nullptr);
		dir = tmp.get();
		file = dir + "/song.flac";
		subdir = dir + "/sub";

		std::string content;
		for (int i = 0; i < 100; ++i)
			content.push_back(static_cast<char>(i));
		ASSERT_TRUE(g_file_set_contents(file.c_str(), content.data(),
		                                static_cast<gssize>(content.size()), nullptr));
		ASSERT_EQ(g_mkdir(subdir.c_str(), 0700), 0);

		input_stream_global_init();
		debug_messages.clear();
		handler =
		        g_log_set_handler("input_file", G_LOG_LEVEL_DEBUG, collect_debug, nullptr);
	}

	void TearDown() override
	{
		g_log_remove_handler("input_file", handler);
		input_stream_global_finish();
		g_unlink(file.c_str());
		g_rmdir(subdir.c_str());
		g_rmdir(dir.c_str());
	}

private:
	guint handler = 0;
};

TEST_F(file_input, open_regular_file_sets_metadata)
{
	input_stream is;
	is.mime = nullptr;
	ASSERT_TRUE(input_stream_open(&is, file.c_str()));
	EXPECT_EQ(is.plugin, &file_input_plugin);
	EXPECT_TRUE(is.ready);
	EXPECT_TRUE(is.seekable);
	EXPECT_EQ(is.offset, 0);
	EXPECT_EQ(is.size, 100);
	EXPECT_EQ(is.mime, nullptr);
	EXPECT_EQ(is.error, 0);
	input_stream_close(&is);
}

// A virtual track below a container file opens the container; below an archive file
// the name is a member, which "file" leaves to "archive".
TEST_F(file_input, container_fallback_opens_the_parent_unless_it_is_an_archive)
{
	const std::string archive = dir + "/song.flac.bz2";
	ASSERT_TRUE(g_file_set_contents(archive.c_str(), "BZh", 3, nullptr));
	archive_plugin_init_all();

	const struct {
		std::string uri;
		bool opens;
	} cases[] = {
	        {file + "/track_002.flac", true},
	        {archive + "/song.flac", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		input_stream is;
		ASSERT_EQ(file_input_plugin.open(&is, c.uri.c_str()), c.opens);
		if (!c.opens) {
			EXPECT_EQ(is.error, ENOTDIR);
			continue;
		}
		EXPECT_EQ(is.size, 100);
		unsigned char byte = 0xff;
		ASSERT_EQ(input_stream_read(&is, &byte, 1), 1u);
		EXPECT_EQ(byte, 0);
		input_stream_close(&is);
	}

	archive_plugin_deinit_all();
	g_unlink(archive.c_str());
}

TEST_F(file_input, refusals_set_error)
{
	struct case_ {
		std::string uri;
		int error;
		const char *debug; // expected debug message, or nullptr
	};
	const std::string missing_dir = dir + "/nodir/x.mp3";
	const case_ cases[] = {
	        {"song.flac", 0, nullptr}, // relative: not even tried
	        {subdir, EINVAL, "Not a regular file: "},
	        // Only the last component is dropped, so the parent must exist.
	        {missing_dir, ENOENT, "Failed to open \""},
	        // A missing file falls back to its directory, which is no regular file.
	        {dir + "/missing.mp3", EINVAL, "Not a regular file: "},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		debug_messages.clear();
		input_stream is;
		EXPECT_FALSE(input_stream_open(&is, c.uri.c_str()));
		EXPECT_EQ(is.error, c.error);
		if (c.debug == nullptr) {
			EXPECT_TRUE(debug_messages.empty());
			continue;
		}
		ASSERT_EQ(debug_messages.size(), 1u);
		EXPECT_EQ(debug_messages[0].rfind(c.debug, 0), 0u) << debug_messages[0];
	}

	EXPECT_EQ(debug_messages.back(), "Not a regular file: " + dir);
}

TEST_F(file_input, eof_follows_offset_and_seek)
{
	input_stream is;
	ASSERT_TRUE(input_stream_open(&is, file.c_str()));

	unsigned char buffer[64];
	EXPECT_EQ(input_stream_read(&is, buffer, sizeof(buffer)), 64u);
	EXPECT_FALSE(input_stream_eof(&is));
	EXPECT_EQ(input_stream_read(&is, buffer, sizeof(buffer)), 36u);
	EXPECT_EQ(is.offset, 100);
	EXPECT_TRUE(input_stream_eof(&is));
	EXPECT_EQ(input_stream_read(&is, buffer, sizeof(buffer)), 0u);
	EXPECT_EQ(is.error, 0);

	ASSERT_TRUE(input_stream_seek(&is, 10, SEEK_SET));
	EXPECT_EQ(is.offset, 10);
	EXPECT_FALSE(input_stream_eof(&is));
	ASSERT_EQ(input_stream_read(&is, buffer, 1), 1u);
	EXPECT_EQ(buffer[0], 10);

	ASSERT_TRUE(input_stream_seek(&is, 5, SEEK_CUR));
	EXPECT_EQ(is.offset, 16);
	ASSERT_TRUE(input_stream_seek(&is, -1, SEEK_END));
	EXPECT_EQ(is.offset, 99);
	ASSERT_EQ(input_stream_read(&is, buffer, 1), 1u);
	EXPECT_EQ(buffer[0], 99);

	EXPECT_FALSE(input_stream_seek(&is, -200, SEEK_CUR));
	EXPECT_EQ(is.error, EINVAL);
	EXPECT_EQ(is.offset, 100);

	// The file plug-in has neither tags nor buffering.
	EXPECT_EQ(input_stream_tag(&is), nullptr);
	EXPECT_EQ(input_stream_buffer(&is), 0);
	input_stream_close(&is);
}

TEST_F(file_input, read_error_reports_zero_with_errno)
{
	input_stream is;
	ASSERT_TRUE(input_stream_open(&is, file.c_str()));

	// Swap in a write-only descriptor so that read fails with EBADF.
	const int fd = GPOINTER_TO_INT(is.data);
	const int wronly = open(file.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(wronly, 0);
	ASSERT_EQ(dup2(wronly, fd), fd);
	close(wronly);

	debug_messages.clear();
	unsigned char byte;
	EXPECT_EQ(input_stream_read(&is, &byte, 1), 0u);
	EXPECT_EQ(is.error, EBADF);
	EXPECT_EQ(is.offset, 0);
	EXPECT_FALSE(input_stream_eof(&is));
	ASSERT_EQ(debug_messages.size(), 1u);
	EXPECT_EQ(debug_messages[0].rfind("input_file_read: error reading: ", 0), 0u);
	input_stream_close(&is);
}

std::string pattern(size_t size)
{
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; ++i)
		bytes[i] = char(i * 7 + i / 251);
	return bytes;
}

// Everything from the stream's offset to its end, read in pieces of `piece` bytes.
std::string read_rest(input_stream *is, size_t piece)
{
	std::string bytes;
	std::vector<char> buffer(piece);
	while (size_t n = input_stream_read(is, buffer.data(), buffer.size()))
		bytes.append(buffer.data(), n);
	return bytes;
}

// A file scanned for tags is read from its first 16 KiB, kept in memory, and from disk
// beyond them: the bytes must be the file's whichever way they are read.
TEST_F(file_input, scan_reads_the_file_across_its_first_block)
{
	const std::string path = dir + "/scan.mp3";
	for (const size_t size :
	     {size_t(0), size_t(100), size_t(16383), size_t(16384), size_t(16385), size_t(40000)}) {
		SCOPED_TRACE(size);
		const std::string bytes = pattern(size);
		ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), gssize(size), nullptr));

		input_stream is;
		ASSERT_TRUE(file_input_open_scan(&is, path.c_str()));
		EXPECT_TRUE(is.ready);
		EXPECT_TRUE(is.seekable);
		EXPECT_EQ(is.size, input_offset(size));
		EXPECT_EQ(read_rest(&is, 1000), bytes);
		EXPECT_TRUE(input_stream_eof(&is));

		// Each read leaves the stream at its end.
		const input_offset end = input_offset(size);
		const struct {
			input_offset offset;
			int whence;
			input_offset expected; // offset after the seek
		} seeks[] = {{16380, SEEK_SET, 16380}, {-10, SEEK_END, end - 10},
		             {0, SEEK_SET, 0},         {-16385, SEEK_CUR, end - 16385},
		             {-3, SEEK_CUR, end - 3},  {end, SEEK_SET, end}};
		for (const auto &seek : seeks) {
			if (seek.expected < 0) // before the start of a small file
				continue;
			SCOPED_TRACE(seek.expected);
			ASSERT_TRUE(input_stream_seek(&is, seek.offset, seek.whence));
			EXPECT_EQ(is.offset, seek.expected);
			const size_t from = std::min(size, size_t(seek.expected));
			EXPECT_EQ(read_rest(&is, 7), bytes.substr(from));
		}
		EXPECT_FALSE(input_stream_seek(&is, -1, SEEK_SET));
		EXPECT_EQ(is.error, EINVAL);
		input_stream_close(&is);
	}

	// A small file is read whole when it is opened.
	const std::string bytes = pattern(100);
	ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), 100, nullptr));
	input_stream is;
	ASSERT_TRUE(file_input_open_scan(&is, path.c_str()));
	ASSERT_EQ(truncate(path.c_str(), 0), 0);
	EXPECT_EQ(read_rest(&is, 64), bytes);
	input_stream_close(&is);
	g_unlink(path.c_str());

	for (const std::string &bad : {subdir, dir + "/missing.mp3"}) {
		SCOPED_TRACE(bad);
		input_stream refused;
		EXPECT_FALSE(file_input_open_scan(&refused, bad.c_str()));
		EXPECT_EQ(refused.error, bad == subdir ? EISDIR : ENOENT);
	}
}

// A first read shorter than the block ends the file, unless the caller's stat promised
// more: then the descriptor is asked.
TEST_F(file_input, scan_checks_a_short_first_read_against_the_expected_size)
{
	const auto size_of = [](const char *path, int64_t expected) {
		input_stream is;
		if (!file_input_open_scan(&is, path, expected))
			return input_offset(-is.error);
		const input_offset size = is.size;
		input_stream_close(&is);
		return size;
	};
	// The file shrank since the stat.
	EXPECT_EQ(size_of(file.c_str(), 1000), 100);
	EXPECT_EQ(size_of(file.c_str(), 100), 100);

	// A source that gives its bytes in pieces: a FIFO whose writer has written 100 bytes
	// and waits.
	const std::string fifo = dir + "/fifo.mp3";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	for (const int64_t expected : {int64_t(-1), int64_t(1000)}) {
		SCOPED_TRACE(expected);
		std::promise<void> done;
		std::thread writer([&fifo, finished = done.get_future()] {
			const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
			if (fd < 0)
				return;
			const std::string bytes(100, 'x');
			EXPECT_EQ(write(fd, bytes.data(), bytes.size()), 100);
			finished.wait();
			close(fd);
		});
		const input_offset size = size_of(fifo.c_str(), expected);
		done.set_value();
		writer.join();
		EXPECT_EQ(size, expected < 0 ? 100 : -EINVAL);
	}
	g_unlink(fifo.c_str());
}

TEST_F(file_input, scan_opens_by_name_in_the_directory_of_its_scope)
{
	const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	const int sub_fd = open(subdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(dir_fd, 0);
	ASSERT_GE(sub_fd, 0);
	const std::string in_sub = subdir + "/inner.mp3";
	ASSERT_TRUE(g_file_set_contents(in_sub.c_str(), "abc", 3, nullptr));

	// Paths that do not exist: only a scope's directory can give them a file.
	const auto size_of = [](const char *path) {
		input_stream is;
		if (!file_input_open_scan(&is, path))
			return input_offset(-1);
		const input_offset size = is.size;
		input_stream_close(&is);
		return size;
	};
	EXPECT_EQ(size_of("/no/such/dir/song.flac"), -1);
	{
		const file_input_scan_dir outer(dir_fd, "/no/such/dir");
		EXPECT_EQ(size_of("/no/such/dir/song.flac"), 100);
		EXPECT_EQ(size_of("/no/such/dirx/song.flac"), -1);
		EXPECT_EQ(size_of("/no/such/dir/sub/inner.mp3"), -1); // not directly in it
		EXPECT_EQ(size_of(file.c_str()), 100);                // elsewhere: the whole path
		{
			const file_input_scan_dir inner(sub_fd, "/");
			EXPECT_EQ(size_of("/inner.mp3"), 3);
			EXPECT_EQ(size_of("/no/such/dir/song.flac"), -1);
		}
		EXPECT_EQ(size_of("/no/such/dir/song.flac"), 100);
	}
	EXPECT_EQ(size_of("/no/such/dir/song.flac"), -1);

	g_unlink(in_sub.c_str());
	close(sub_fd);
	close(dir_fd);
}

} // namespace
} // namespace qlx
