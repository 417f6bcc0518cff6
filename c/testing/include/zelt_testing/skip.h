// Test support: skipping a test for the kind of build, as opposed to the
// machine. Every test binary carries a guard (src/test_guard.cpp) that, in CI
// (CI=true in the environment), fails any other skip, naming the test and its
// reason: a skip for want of root, a descriptor limit, a network feature or a
// library depends on the runner, and CI either meets the condition or fails.
#pragma once

#include <gtest/gtest.h>

namespace ztest {

// The text that marks a skip as one for the kind of build.
inline constexpr char kNotInThisBuild[] = "not in this build: ";

}  // namespace ztest

// Skips a test that cannot hold in this kind of build (under a sanitizer,
// whose allocator or runtime changes what the test measures); the reason
// follows with <<, as with GTEST_SKIP().
#define ZTEST_SKIP_IN_THIS_BUILD() GTEST_SKIP() << ::ztest::kNotInThisBuild
