// riff_aiff_test.cpp — locating the ID3 chunk of RIFF and AIFF files.
#include "decoder/aiff.h"
#include "decoder/riff.h"

#include "db/tag.h"
#include "decoder/tag_id3.h"
#include "unit/db/tag_test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qlx {
namespace {

using seek_fn = size_t (*)(FILE *);

struct seek_result {
	size_t size;
	std::string head; // the first bytes at the returned position
};

seek_result seek_in(seek_fn fn, const char *name)
{
	FILE *file = fopen(tag_fixture(name).c_str(), "rb");
	// A missing fixture is recorded as a failure here, since the size 0 returned would otherwise
	// pass as "no chunk" in the negative test.
	if (file == nullptr) {
		ADD_FAILURE() << name;
		return {0, ""};
	}
	// The seek function must leave the file at the start of the chunk's data, because the read
	// below continues from that position.
	seek_result result{fn(file), ""};
	char head[3];
	// On a short read the head stays empty, so a comparison with "ID3" fails instead of looking at
	// unset bytes.
	if (result.size > 0 && fread(head, 1, sizeof(head), file) == sizeof(head))
		result.head.assign(head, sizeof(head));
	fclose(file);
	return result;
}

TEST(riff_seek_id3, finds_the_chunk_past_odd_sized_ones)
{
	// The 101-byte chunk is read with its pad byte.
	const seek_result r = seek_in(riff_seek_id3, "id3_chunk.wav");
	EXPECT_EQ(r.size, 102u);
	EXPECT_EQ(r.head, "ID3");
}

TEST(aiff_seek_id3, finds_the_chunk)
{
	const seek_result r = seek_in(aiff_seek_id3, "id3_chunk.aiff");
	// An ID3v2 header alone takes 10 bytes, so a usable chunk must be larger; the even size
	// checked next agrees with IFF padding.
	EXPECT_GT(r.size, 10u);
	EXPECT_EQ(r.size % 2, 0u);
	EXPECT_EQ(r.head, "ID3");
}

TEST(riff_aiff_seek_id3, other_files_have_no_chunk)
{
	// Each function is also given the other container's file, which does hold an ID3 chunk, so the
	// container type must be checked too.
	for (const char *name : {"id3_chunk.aiff", "carrier.mp3", "riff_bogus.wav", "riff_neg.wav",
	                         "garbage.bin", "empty.bin", "tiny.bin"})
		EXPECT_EQ(seek_in(riff_seek_id3, name).size, 0u) << name;
	for (const char *name : {"id3_chunk.wav", "carrier.mp3", "garbage.bin", "empty.bin"})
		EXPECT_EQ(seek_in(aiff_seek_id3, name).size, 0u) << name;
}

// Points at the running test's local vector, so it must be set before the handler is installed and
// the handler removed before that vector dies.
std::vector<std::string> *captured;

void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
	captured->push_back(message);
}

TEST_F(tag_test, cut_riff_chunk_is_reported_and_skipped)
{
	std::vector<std::string> messages;
	captured = &messages;
	const guint handler = g_log_set_handler("id3", G_LOG_LEVEL_WARNING, capture, nullptr);
	struct tag *tag = tag_id3_load(tag_fixture("id3_chunk_cut.wav").c_str());
	g_log_remove_handler("id3", handler);

	EXPECT_EQ(tag, nullptr);
	EXPECT_EQ(messages, std::vector<std::string>{"Failed to read RIFF chunk"});
	// EXPECT_EQ does not stop the test, so a tag returned against expectation is still released.
	if (tag != nullptr)
		tag_free(tag);
}

} // namespace
} // namespace qlx
