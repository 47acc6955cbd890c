// ogg_detect_test.cpp — telling Ogg FLAC from Ogg Vorbis by the first page.
#include "decoder/ogg_detect.h"

#include "memory_input_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace qlx {
namespace {

using test::memory_input;

// A first page header: "OggS", 23 more header bytes, one lacing byte; the packet
// starts at offset 28.
std::string page(const std::string &packet)
{
	// The header comes to 28 bytes: 4 of magic, 23 zeros and the lacing byte, so packet byte n
	// lies at file offset 28 + n.
	std::string header = "OggS";
	header.append(23, '\0');
	// One byte holds the packet length, so packets must stay below 255 bytes; the longest one here
	// has 37.
	header.push_back(static_cast<char>(packet.size()));
	return header + packet;
}

// The length 13 is passed because the literal contains NULs, which would otherwise end the string
// early. "\x7f" stands apart from "FLAC" since the hex escape would swallow the F. The inner
// "fLaC" starts at packet byte 9, file offsets 37 to 40, so detection needs 41 bytes.
const std::string flac_mapping = std::string("\x7f"
                                             "FLAC"
                                             "\x01\x00"
                                             "\x00\x01"
                                             "fLaC",
                                             13);

TEST(ogg_detect, first_packet_decides)
{
	struct case_ {
		const char *what;
		std::string bytes;
		size_t piece;
		ogg_stream_type expected;
	};
	const case_ cases[] = {
	        {"flac mapping", page(flac_mapping + std::string(20, 'x')), SIZE_MAX,
	         OGG_STREAM_FLAC},
	        {"flac mapping, exactly 41 bytes", page(flac_mapping), SIZE_MAX, OGG_STREAM_FLAC},
	        {"flac mapping in small pieces", page(flac_mapping), 5, OGG_STREAM_FLAC},
	        {"flac mapping cut before its marker", page(flac_mapping).substr(0, 40), SIZE_MAX,
	         OGG_STREAM_VORBIS},
	        {"old mapping: FLAC at 28", page("FLACxxxx"), SIZE_MAX, OGG_STREAM_FLAC},
	        {"old mapping: fLaC at 28", page("fLaC"), SIZE_MAX, OGG_STREAM_FLAC},
	        {"vorbis", page(std::string("\x01vorbis", 7) + std::string(30, '\0')), SIZE_MAX,
	         OGG_STREAM_VORBIS},
	        {"fewer than 32 bytes", page("fLa"), SIZE_MAX, OGG_STREAM_VORBIS},
	        {"not an Ogg page", "RIFF" + page(flac_mapping).substr(4), SIZE_MAX,
	         OGG_STREAM_VORBIS},
	        {"empty", "", SIZE_MAX, OGG_STREAM_VORBIS},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		memory_input input(c.bytes, c.piece);
		EXPECT_EQ(ogg_stream_type_detect(&input.is), c.expected);
		// Detection must not read past the marker even when the page goes on, as in the first case
		// with its 61 bytes.
		EXPECT_LE(input.is.offset, 41);
	}
}

} // namespace
} // namespace qlx
