// decoder_output_format.cpp — where the decoder API learns the forced output format.
#define G_LOG_DOMAIN "decoder"
#include "player/decoder_output_format.h"

#include <atomic>

namespace qlx {

namespace {

std::atomic<output_format_source> installed_source{nullptr};

} // namespace

void decoder_set_output_format_source(output_format_source source)
{
	installed_source.store(source);
}

audio_format decoder_output_format(const audio_format &in)
{
	const output_format_source source = installed_source.load();
	if (source == nullptr)
		return in;

	audio_format out{};
	source(in, out);
	return out;
}

} // namespace qlx
