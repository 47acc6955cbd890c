// skip_missing.h — skipping a test that cannot run for want of a tool, an encoder or a
// fixture. Under CI (the environment variable CI set and not empty) such a test fails
// instead, so that a missing install step cannot hide behind a green run. A skip that
// means "not this build" (assertions compiled out) stays GTEST_SKIP.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

namespace qlx::test {

inline bool running_under_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && *ci != '\0';
}

} // namespace qlx::test

// Used as GTEST_SKIP is: QLX_SKIP_MISSING() << "no fixture " << path;
#define QLX_SKIP_MISSING()                                                                  \
	return GTEST_MESSAGE_("missing (a failure under CI): ",                              \
	                      ::qlx::test::running_under_ci()                                \
	                              ? ::testing::TestPartResult::kFatalFailure            \
	                              : ::testing::TestPartResult::kSkip)
