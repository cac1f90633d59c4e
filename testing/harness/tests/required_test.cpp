// A test that needs an outside program skips without it on a developer's machine and fails
// under CI.
#include "testing/harness/required.hpp"
#include "testing/harness/scoped_env.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace lanternix::testing {
namespace {

void require_a_missing_program() {
  LANTERNIX_REQUIRE_PROGRAM(false, "the program is not installed");
}

TEST(RequiredProgram, OnlyCiTrueCountsAsCi) {
  struct Case {
    const char* value;
    bool ci;
  };
  for (const Case& each : {Case{"true", true}, Case{"1", false}, Case{"false", false},
                           Case{"", false}, Case{nullptr, false}}) {
    ScopedEnv ci("CI", each.value);
    EXPECT_EQ(under_ci(), each.ci) << (each.value ? each.value : "(unset)");
  }
}

TEST(RequiredProgram, AMissingProgramFailsUnderCi) {
  ScopedEnv ci("CI", "true");
  EXPECT_FATAL_FAILURE(require_a_missing_program(), "the program is not installed");
}

} // namespace
} // namespace lanternix::testing
