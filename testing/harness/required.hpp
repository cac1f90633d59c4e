// The outside programs a test needs (the pinned Claude Code program and MCP SDK of testing/npm):
// missing on a developer's machine the test is skipped with the reason; under CI (CI=true), where
// everything is installed, a missing program is a failure, so nothing skips there unseen.
#pragma once

#include <gtest/gtest.h>

namespace lanternix::testing {

// True when the environment says CI=true.
bool under_ci();

// In a test body or SetUp: when `present` is false, skips with `reason`, or fails under CI.
#define LANTERNIX_REQUIRE_PROGRAM(present, reason)                                                 \
  do {                                                                                             \
    if (!(present)) {                                                                              \
      if (::lanternix::testing::under_ci()) {                                                      \
        FAIL() << (reason);                                                                        \
      }                                                                                            \
      GTEST_SKIP() << (reason);                                                                    \
    }                                                                                              \
  } while (false)

} // namespace lanternix::testing
