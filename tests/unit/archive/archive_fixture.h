// archive_fixture.h — where the archive tests find the archives that test set-up made.
#pragma once
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace qlx {

// NAME below the archive fixtures (QLX_FIXTURES/archive).
inline std::string fixture(const std::string &name)
{
	const char *dir = g_getenv("QLX_FIXTURES");
	if (dir == nullptr) {
		ADD_FAILURE() << "QLX_FIXTURES is not set";
		return name;
	}
	return std::string(dir) + "/archive/" + name;
}

} // namespace qlx
