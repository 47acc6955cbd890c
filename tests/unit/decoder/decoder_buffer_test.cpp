// decoder_buffer_test.cpp — filling, reading and consuming the decoder input buffer.
#include "decoder/decoder_buffer.h"

#include "memory_input_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qlx {
namespace {

using test::memory_input;

// An empty buffer reads as nullptr, which becomes an empty view here. The view borrows the
// buffer's memory, so compare it before the next fill or consume.
std::string_view buffered(const decoder_buffer *buffer)
{
	size_t length = 0;
	const void *p = decoder_buffer_read(buffer, &length);
	if (p == nullptr)
		return {};
	return {static_cast<const char *>(p), length};
}

TEST(decoder_buffer, fill_read_consume)
{
	memory_input input("abcdefghij");
	decoder_buffer *buffer = decoder_buffer_new(nullptr, &input.is, 4);

	size_t length = 99;
	EXPECT_EQ(decoder_buffer_read(buffer, &length), nullptr);
	EXPECT_FALSE(decoder_buffer_is_full(buffer));

	ASSERT_TRUE(decoder_buffer_fill(buffer));
	EXPECT_EQ(buffered(buffer), "abcd");
	EXPECT_TRUE(decoder_buffer_is_full(buffer));
	EXPECT_FALSE(decoder_buffer_fill(buffer)); // no room: nothing read
	// Still one request: the refused fill returned without asking the stream for anything.
	EXPECT_EQ(input.requests.size(), 1u);

	decoder_buffer_consume(buffer, 3);
	EXPECT_FALSE(decoder_buffer_is_full(buffer));
	EXPECT_EQ(buffered(buffer), "d");

	// The last byte moves to the front and at most 3 new bytes are read.
	ASSERT_TRUE(decoder_buffer_fill(buffer));
	EXPECT_EQ(input.requests.back(), 3u);
	EXPECT_EQ(buffered(buffer), "defg");

	decoder_buffer_consume(buffer, 4);
	EXPECT_EQ(decoder_buffer_read(buffer, &length), nullptr);

	// Of ten bytes, 4 + 3 are gone, so this fill succeeds with three although four would fit.
	ASSERT_TRUE(decoder_buffer_fill(buffer));
	EXPECT_EQ(buffered(buffer), "hij");
	// With two of four bytes free, the next fill can't fail for lack of room.
	decoder_buffer_consume(buffer, 1);

	// At the end of the stream a fill adds nothing and keeps what is held.
	EXPECT_FALSE(decoder_buffer_fill(buffer));
	EXPECT_EQ(buffered(buffer), "ij");

	decoder_buffer_free(buffer);
}

TEST(decoder_buffer, short_reads_accumulate)
{
	// At most 3 bytes arrive per read, and a fill doesn't loop until full: the buffer holds 3, 6,
	// then 8.
	memory_input input("0123456789", 3);
	decoder_buffer *buffer = decoder_buffer_new(nullptr, &input.is, 8);

	ASSERT_TRUE(decoder_buffer_fill(buffer));
	EXPECT_EQ(buffered(buffer), "012");
	ASSERT_TRUE(decoder_buffer_fill(buffer));
	EXPECT_EQ(buffered(buffer), "012345");
	// 8 - 3 held = 5 requested, though only 3 came.
	EXPECT_EQ(input.requests.back(), 5u);
	ASSERT_TRUE(decoder_buffer_fill(buffer));
	EXPECT_EQ(buffered(buffer), "01234567");
	EXPECT_TRUE(decoder_buffer_is_full(buffer));

	decoder_buffer_free(buffer);
}

TEST(decoder_buffer_death, consuming_more_than_buffered_asserts)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	memory_input input("ab");
	decoder_buffer *buffer = decoder_buffer_new(nullptr, &input.is, 4);
	ASSERT_TRUE(decoder_buffer_fill(buffer));
	// The death happens in a child process whose stderr must match "consumed"; the parent's buffer
	// still holds "ab" and has to be freed.
	EXPECT_DEATH(decoder_buffer_consume(buffer, 3), "consumed");
	decoder_buffer_free(buffer);
}

} // namespace
} // namespace qlx
