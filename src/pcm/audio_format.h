// audio_format.h — the sample format of a PCM stream.
#pragma once
#include <cstdint>

namespace qlx {

// Describes a PCM stream, with range checks for its parts and the arithmetic for sample and frame
// sizes in bytes. A default-constructed value counts as undefined and also fails the validity
// check. Equality covers all four fields, so a difference in byte order alone makes two formats
// unequal.
struct audio_format {
	uint32_t sample_rate = 0; // Hz; 0 means undefined
	uint8_t bits = 0;         // 8, 16, 24 (in 4 bytes) or 32
	uint8_t channels = 0;     // 1 to 8
	bool reverse_endian = false;

	bool operator==(const audio_format &) const = default;
};

inline void audio_format_clear(audio_format &af)
{
	af = audio_format{};
}

inline bool audio_format_defined(const audio_format &af)
{
	return af.sample_rate != 0;
}

inline bool audio_valid_sample_rate(unsigned sample_rate)
{
	return sample_rate > 0 && sample_rate < (1u << 30);
}

inline bool audio_valid_sample_format(unsigned bits)
{
	return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

inline bool audio_valid_channel_count(unsigned channels)
{
	return channels >= 1 && channels <= 8;
}

inline bool audio_format_valid(const audio_format &af)
{
	return audio_valid_sample_rate(af.sample_rate) && audio_valid_sample_format(af.bits) &&
	       audio_valid_channel_count(af.channels);
}

inline unsigned audio_format_sample_size(const audio_format &af)
{
	if (af.bits <= 8)
		return 1;
	if (af.bits <= 16)
		return 2;
	// 24-bit samples land here too, since they are stored in 4 bytes: a 24-bit stereo frame takes
	// 8.
	return 4;
}

inline unsigned audio_format_frame_size(const audio_format &af)
{
	return audio_format_sample_size(af) * af.channels;
}

} // namespace qlx
