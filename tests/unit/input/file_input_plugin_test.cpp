// file_input_plugin_test.cpp — the "file" input plug-in through the input_stream calls.
#include "input/file_input_plugin.h"

#include "core/conf.h"
#include "core/free_with.h"
#include "input/input_api.h"
#include "input/input_stream.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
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

TEST_F(file_input, virtual_track_opens_its_container)
{
	input_stream is;
	const std::string track = file + "/track_002.flac";
	ASSERT_TRUE(input_stream_open(&is, track.c_str()));
	EXPECT_EQ(is.size, 100);

	unsigned char byte = 0xff;
	ASSERT_EQ(input_stream_read(&is, &byte, 1), 1u);
	EXPECT_EQ(byte, 0);
	input_stream_close(&is);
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

} // namespace
} // namespace qlx
