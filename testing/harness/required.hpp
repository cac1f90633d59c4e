// What a test needs of the machine (the database servers, sshd, python3, the pinned Claude Code
// program and MCP SDK of testing/npm, the root rights some of them need): missing on a
// developer's machine the test is skipped with the reason; under CI (CI=true), where everything
// is installed and the tests run as root, a missing need is a failure, so nothing skips there
// unseen.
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
