// pcm_buffer_test.cpp — reusable buffers grow in 64 KiB steps and are reused.
#include "pcm/pcm_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qlx {
namespace {

// Checks how a buffer picks its capacity, when it keeps its block and what deinit leaves behind. A
// new block is sized to the next 64 KiB multiple strictly above the request, so 65535 gives 65536
// but 65536 already gives 131072.
TEST(pcm_buffer, grows_to_the_next_64k_multiple_above_the_request)
{
	struct case_ {
		size_t request;
		size_t capacity;
	} cases[] = {
	        {0, 65536},      {1, 65536},      {100, 65536},     {65535, 65536},
	        {65536, 131072}, {65537, 131072}, {131071, 131072}, {200000, 262144},
	};
	for (const auto &c : cases) {
		pcm_buffer b;
		void *p = pcm_buffer_get(b, c.request);
		ASSERT_NE(p, nullptr) << c.request;
		EXPECT_EQ(b.size, c.capacity) << c.request;
		memset(p, 0xA5, c.request); // the whole request is writable
	}
}

TEST(pcm_buffer, reuses_the_block_while_it_is_large_enough)
{
	pcm_buffer b;
	void *first = pcm_buffer_get(b, 100);
	// Rounding applies only when the block must grow; on an empty buffer this same request would
	// yield 131072.
	EXPECT_EQ(pcm_buffer_get(b, 65536), first) << "65536 fits a 65536-byte block";
	EXPECT_EQ(pcm_buffer_get(b, 10), first) << "never shrinks";
	EXPECT_EQ(b.size, 65536u);

	pcm_buffer_get(b, 65537);
	EXPECT_EQ(b.size, 131072u);
	pcm_buffer_get(b, 1);
	EXPECT_EQ(b.size, 131072u);
}

TEST(pcm_buffer, deinit_frees_and_the_buffer_can_be_used_again)
{
	pcm_buffer b;
	pcm_buffer_get(b, 70000);
	pcm_buffer_deinit(b);
	EXPECT_EQ(b.buffer, nullptr);
	EXPECT_EQ(b.size, 0u);
	pcm_buffer_deinit(b); // twice is harmless

	// The earlier 131072-byte capacity is forgotten, so sizing starts afresh from the new request.
	EXPECT_NE(pcm_buffer_get(b, 5), nullptr);
	EXPECT_EQ(b.size, 65536u);
}

} // namespace
} // namespace qlx
