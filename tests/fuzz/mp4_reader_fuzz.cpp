// mp4_reader_fuzz.cpp — libFuzzer target: the MP4 reader over arbitrary file contents,
// read as a file of known size and as a forward-only stream of unknown size, every
// operation the decoder uses on every track.
#include "decoder/mp4_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct input {
	const uint8_t *data;
	size_t size;
	size_t position = 0;
	bool seekable;
};

size_t read(void *user_data, void *buffer, size_t length)
{
	auto *in = static_cast<input *>(user_data);
	const size_t n = std::min(length, in->size - in->position);
	memcpy(buffer, in->data + in->position, n);
	in->position += n;
	return n;
}

int seek(void *user_data, uint64_t position)
{
	auto *in = static_cast<input *>(user_data);
	if (!in->seekable || position > in->size)
		return -1;
	in->position = size_t(position);
	return 0;
}

void exercise(const uint8_t *data, size_t size, bool seekable)
{
	input in{data, size, 0, seekable};
	qlx::mp4_callbacks cb;
	cb.read = read;
	cb.seek = seek;
	cb.user_data = &in;
	cb.size = seekable ? int64_t(size) : -1;
	qlx::mp4_file *f = qlx::mp4_open_read(cb);
	if (f == nullptr)
		return;

	std::vector<uint8_t> sample;
	for (unsigned t = 0; t <= qlx::mp4_total_tracks(*f); ++t) {
		(void)qlx::mp4_get_track_type(*f, t);
		const uint8_t *config;
		size_t config_size;
		if (qlx::mp4_get_decoder_config(*f, t, &config, &config_size) && config_size > 0)
			(void)config[config_size - 1];
		(void)qlx::mp4_get_track_duration_use_offsets(*f, t);
		(void)qlx::mp4_time_scale(*f, t);

		// In order as the decoder reads, then a jump back and one past the end.
		const uint32_t n = qlx::mp4_num_samples(*f, t);
		const uint32_t limit = std::min<uint32_t>(n, 4096);
		for (uint32_t i = 0; i < limit; ++i) {
			(void)qlx::mp4_get_sample_duration(*f, t, i);
			(void)qlx::mp4_get_sample_offset(*f, t, i);
			if (!qlx::mp4_read_sample(*f, t, i, sample))
				break;
		}
		if (n > 0) {
			qlx::mp4_read_sample(*f, t, n - 1, sample);
			qlx::mp4_read_sample(*f, t, n / 2, sample);
		}
		qlx::mp4_read_sample(*f, t, n, sample);
	}

	for (unsigned i = 0; i < qlx::mp4_meta_get_num_items(*f); ++i) {
		const char *name, *value;
		if (qlx::mp4_meta_get_by_index(*f, i, &name, &value))
			(void)(strlen(name) + strlen(value));
	}
	qlx::mp4_close(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	exercise(data, size, true);
	exercise(data, size, false);
	return 0;
}
