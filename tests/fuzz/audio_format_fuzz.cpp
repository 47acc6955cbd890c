// audio_format_fuzz.cpp — libFuzzer target for the "rate:bits:channels" parser.
#include "filter/audio_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace qlx;

	const std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated
	audio_format af{12345, 7, 9, true};
	GError *error = nullptr;
	const bool ok = audio_format_parse(af, text.c_str(), &error);

	// Success means a valid format and no error; failure means an error and a cleared
	// format.
	if (ok != (error == nullptr) || (ok && !audio_format_valid(af)) ||
	    (!ok && !(af == audio_format{})) || af.reverse_endian) {
		fprintf(stderr, "audio_format_parse broke its contract on \"%s\"\n", text.c_str());
		abort();
	}

	if (ok) {
		// The canonical text form parses back to the same format.
		char buffer[64];
		snprintf(buffer, sizeof(buffer), "%u:%u:%u", unsigned(af.sample_rate),
		         unsigned(af.bits), unsigned(af.channels));
		audio_format again;
		if (!audio_format_parse(again, buffer, nullptr) || !(again == af))
			abort();
	}

	if (error != nullptr)
		g_error_free(error);
	return 0;
}
