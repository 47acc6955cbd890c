// file_text.h — a whole file as a string, for tests that compare or rebuild files.
#pragma once
#include <glib.h>

#include <string>

namespace qlx::test {

// The file's bytes, or an empty string when it cannot be read.
inline std::string read_text(const std::string &path)
{
	char *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
		return {};
	std::string text(contents, length);
	g_free(contents);
	return text;
}

} // namespace qlx::test
