// tokenizer_fuzz.cpp — protocol and configuration lines through every tokenizer call.
#include "protocol/tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace qlx;

namespace {

// A command line: a word, then parameters until the end or an error.
void split_command(std::vector<char> line)
{
	char *input = line.data();
	GError *error = nullptr;
	if (tokenizer_next_word(&input, &error) == nullptr) {
		g_clear_error(&error);
		return;
	}

	while (tokenizer_next_param(&input, &error) != nullptr) {
	}
	g_clear_error(&error);
}

// A configuration line: a word, then a quoted string.
void split_setting(std::vector<char> line)
{
	char *input = line.data();
	GError *error = nullptr;
	if (tokenizer_next_word(&input, &error) != nullptr)
		tokenizer_next_string(&input, &error);
	g_clear_error(&error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<char> line(size + 1);
	memcpy(line.data(), data, size);
	line[size] = 0;

	split_command(line);
	split_setting(line);
	return 0;
}
