// archive_fixture.h — where the archive tests find the archives that test set-up made.
#pragma once
#include "unit/fixture_path.h"

#include <string>

namespace qlx {

// NAME below the archive fixtures (QLX_FIXTURES/archive).
inline std::string fixture(const std::string &name)
{
	return test::fixture_path("archive", name);
}

} // namespace qlx
