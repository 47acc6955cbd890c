// input_stdio_test.cpp — the stdio view of a stream, against stdio on a file of the same bytes.
#include "input/input_stdio.h"

#include "input/input_stream.h"
#include "unit/decoder/memory_input_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qlx {
namespace {

// A memory stream that can seek, as a file can.
struct seekable_input : test::memory_input {
	seekable_input(std::string data, size_t piece_size, bool seekable = true)
	    : memory_input(std::move(data), piece_size)
	{
		is.seekable = seekable;
	}

	size_t reads() const { return requests.size(); }
};

std::string pattern(size_t size)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; ++i)
		s[i] = char(i * 7 + i / 251);
	return s;
}

struct step {
	long offset;
	int whence;
	size_t length; // read after the seek
};

// What stdio reports for each step: the seek's result, the position, the bytes read.
std::vector<std::string> run(FILE *file, const std::vector<step> &steps)
{
	std::vector<std::string> out;
	for (const step &s : steps) {
		const int sought = fseeko(file, s.offset, s.whence);
		std::string data(s.length, '\0');
		const size_t n = fread(data.data(), 1, data.size(), file);
		data.resize(n);
		out.push_back(std::to_string(sought) + "@" + std::to_string(ftello(file)) + ":" +
		              std::to_string(n) + ":" +
		              std::to_string(std::hash<std::string>{}(data)));
		clearerr(file);
	}
	return out;
}

TEST(input_stdio, reads_and_seeks_like_stdio_over_the_same_bytes)
{
	// Around and across the 16 KiB window, near both ends, larger than it, outside.
	const std::vector<step> steps = {
	        {-32, SEEK_END, 32},   {0, SEEK_SET, 10},    {0, SEEK_CUR, 5000},
	        {-128, SEEK_END, 128}, {-138, SEEK_END, 10}, {16380, SEEK_SET, 10},
	        {-20, SEEK_CUR, 40},   {0, SEEK_SET, 40000}, {100, SEEK_END, 4},
	        {-5, SEEK_END, 100},   {-1, SEEK_SET, 1},    {30000, SEEK_SET, 16384},
	        {12, SEEK_SET, 70000},
	};

	for (const size_t size : {100u, 2448u, 16384u, 50000u})
		for (const size_t piece : {size_t(1000), size_t(1) << 20}) {
			SCOPED_TRACE("size " + std::to_string(size) + " piece " +
			             std::to_string(piece));
			std::string bytes = pattern(size);
			seekable_input input(bytes, piece);

			FILE *view = input_stream_fopen(&input.is);
			ASSERT_NE(view, nullptr);
			FILE *reference = tmpfile();
			ASSERT_NE(reference, nullptr);
			ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), reference), bytes.size());
			EXPECT_EQ(run(view, steps), run(reference, steps));
			fclose(view);
			fclose(reference);
		}

	seekable_input empty("", SIZE_MAX);
	FILE *view = input_stream_fopen(&empty.is);
	ASSERT_NE(view, nullptr);
	EXPECT_EQ(fgetc(view), EOF);
	EXPECT_EQ(fseek(view, -1, SEEK_END), -1);
	fclose(view);
}

TEST(input_stdio, a_small_file_is_read_once_for_tags_at_both_ends)
{
	seekable_input input(pattern(2448), SIZE_MAX);
	input.is.offset = 2448; // where a scan of the file left it

	FILE *view = input_stream_fopen(&input.is);
	ASSERT_NE(view, nullptr);
	char buffer[128];
	for (const step &s :
	     {step{-32, SEEK_END, 32}, step{0, SEEK_SET, 10}, step{10, SEEK_SET, 2000},
	      step{-128, SEEK_END, 128}, step{-138, SEEK_END, 10}}) {
		ASSERT_EQ(fseeko(view, s.offset, s.whence), 0);
		EXPECT_EQ(fread(buffer, 1, std::min(s.length, sizeof(buffer)), view),
		          std::min(s.length, sizeof(buffer)));
	}
	fclose(view);

	EXPECT_EQ(input.seeks, 1u);
	EXPECT_LE(input.reads(), 2u); // the file, and the end of it
}

TEST(input_stdio, a_stream_that_cannot_seek_is_read_in_order)
{
	const std::string bytes = pattern(40000);
	seekable_input input(bytes, 3000, false);

	FILE *view = input_stream_fopen(&input.is);
	ASSERT_NE(view, nullptr);
	EXPECT_NE(fseek(view, 0, SEEK_END), 0);

	std::string all(50000, '\0');
	all.resize(fread(all.data(), 1, all.size(), view));
	EXPECT_EQ(all, bytes);
	EXPECT_EQ(input.seeks, 0u);
	fclose(view);
}

} // namespace
} // namespace qlx
