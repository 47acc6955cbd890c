// Tests of the byte FIFO: when it moves data, when it resets, when it is full, and
// that bytes come out as they went in.
#include "core/fifo_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace qlx {
namespace {

// Drives a fixed-size byte buffer: write hands out the contiguous room, append commits what was
// copied there, read shows the unread bytes and consume drops them. The tests compare returned
// pointers with the address of the first write, which reveals whether bytes were moved. A smart
// pointer frees the buffer when a test ends.
struct fifo_deleter {
	void operator()(fifo_buffer *b) const { fifo_buffer_free(b); }
};
using unique_fifo = std::unique_ptr<fifo_buffer, fifo_deleter>;

// Writes text into the room and commits it; returns where it went.
char *put(fifo_buffer *b, const char *text)
{
	size_t room;
	char *dest = static_cast<char *>(fifo_buffer_write(b, &room));
	const size_t length = strlen(text);
	// EXPECT, not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
	// function that returns a pointer; callers pass text that fits.
	EXPECT_NE(dest, nullptr);
	EXPECT_GE(room, length);
	memcpy(dest, text, length);
	fifo_buffer_append(b, length);
	return dest;
}

std::string readable(const fifo_buffer *b)
{
	size_t length;
	const void *p = fifo_buffer_read(b, &length);
	// Looking does not consume, and an empty buffer gives an empty string.
	if (p == nullptr)
		return {};
	return std::string(static_cast<const char *>(p), length);
}

TEST(fifo_buffer, new_buffer_is_empty_with_all_room)
{
	unique_fifo b(fifo_buffer_new(10));
	size_t length = 99;
	EXPECT_EQ(fifo_buffer_read(b.get(), &length), nullptr);

	size_t room;
	EXPECT_NE(fifo_buffer_write(b.get(), &room), nullptr);
	EXPECT_EQ(room, 10u);
}

TEST(fifo_buffer, full_buffer_moves_unread_bytes_to_front)
{
	unique_fifo b(fifo_buffer_new(10));
	char *base = put(b.get(), "0123456789");
	fifo_buffer_consume(b.get(), 4);

	size_t room;
	char *dest = static_cast<char *>(fifo_buffer_write(b.get(), &room));
	// The 6 unread bytes now sit at the front, so the room starts at base + 6 and is as large as
	// the 4 bytes consumed.
	EXPECT_EQ(dest, base + 6);
	EXPECT_EQ(room, 4u);

	size_t length;
	EXPECT_EQ(fifo_buffer_read(b.get(), &length), base);
	EXPECT_EQ(readable(b.get()), "456789");
}

TEST(fifo_buffer, emptied_buffer_resets_to_front)
{
	unique_fifo b(fifo_buffer_new(10));
	char *base = put(b.get(), "0123456");
	fifo_buffer_consume(b.get(), 7);
	size_t length;
	EXPECT_EQ(fifo_buffer_read(b.get(), &length), nullptr);

	size_t room;
	// With all 7 bytes consumed the room is the whole buffer again, not the 3 bytes after base +
	// 7.
	EXPECT_EQ(fifo_buffer_write(b.get(), &room), base);
	EXPECT_EQ(room, 10u);
}

TEST(fifo_buffer, data_stays_put_until_the_writer_reaches_the_end)
{
	unique_fifo b(fifo_buffer_new(10));
	char *base = put(b.get(), "012345");
	fifo_buffer_consume(b.get(), 3);

	size_t room;
	// Only the 4 bytes behind the data are offered; the 3 consumed ones at the front are not
	// reclaimed while the tail has room.
	EXPECT_EQ(fifo_buffer_write(b.get(), &room), base + 6);
	EXPECT_EQ(room, 4u);
	size_t length;
	EXPECT_EQ(fifo_buffer_read(b.get(), &length), base + 3);
	EXPECT_EQ(length, 3u);
}

TEST(fifo_buffer, full_buffer_without_reads_has_no_room)
{
	unique_fifo b(fifo_buffer_new(10));
	put(b.get(), "0123456789");

	size_t room = 99;
	EXPECT_EQ(fifo_buffer_write(b.get(), &room), nullptr);
	EXPECT_EQ(readable(b.get()), "0123456789");
}

TEST(fifo_buffer, bytes_come_out_in_order)
{
	// Writes and reads of varying sizes through a small buffer, so that every
	// move and reset path is taken many times.
	unique_fifo b(fifo_buffer_new(7));
	std::string in, out;
	unsigned seed = 1;
	// The fixed seed repeats the same sizes on every run; the shift drops the low bits, which vary
	// least in such a generator.
	auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };

	for (int step = 0; step < 5000; ++step) {
		size_t room;
		auto *dest = static_cast<char *>(fifo_buffer_write(b.get(), &room));
		if (dest != nullptr) {
			const size_t n = next() % (room + 1);
			for (size_t i = 0; i < n; ++i) {
				dest[i] = static_cast<char>('a' + in.size() % 26);
				in += dest[i];
			}
			fifo_buffer_append(b.get(), n);
		}

		size_t length;
		auto *src = static_cast<const char *>(fifo_buffer_read(b.get(), &length));
		if (src != nullptr) {
			const size_t n = next() % (length + 1);
			out.append(src, n);
			fifo_buffer_consume(b.get(), n);
		}
	}
	// Up to 7 bytes can still be unread after the last step.
	out += readable(b.get());
	EXPECT_GT(in.size(), 1000u);
	EXPECT_EQ(out, in);
}

TEST(fifo_buffer_death, overrunning_is_an_assertion)
{
#ifdef NDEBUG
	GTEST_SKIP() << "assertions are compiled out";
#endif
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	unique_fifo b(fifo_buffer_new(10));
	put(b.get(), "0123");

	EXPECT_DEATH(fifo_buffer_consume(b.get(), 5), "start \\+ length <= buffer->end");
	// The statement above died in a child process, so the buffer here still holds 4 bytes: 4 + 7 =
	// 11 exceeds 10.
	EXPECT_DEATH(fifo_buffer_append(b.get(), 7), "end \\+ length <= buffer->size");
	EXPECT_DEATH(fifo_buffer_new(0), "size > 0");
}

} // namespace
} // namespace qlx
