// fixture_path.h — where the unit tests find the files that test set-up made.
#pragma once
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace qlx::test {

// NAME in the fixtures' directory SUBDIR (QLX_FIXTURES/SUBDIR), one per generator.
inline std::string fixture_path(const char *subdir, const std::string &name)
{
	const char *dir = g_getenv("QLX_FIXTURES");
	if (dir == nullptr) {
		ADD_FAILURE() << "QLX_FIXTURES is not set";
		return name;
	}
	return std::string(dir) + "/" + subdir + "/" + name;
}

} // namespace qlx::test
