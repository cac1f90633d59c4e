// A test that needs an outside program or server skips without it on a developer's machine and
// fails under CI.
#include "testing/harness/required.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/server.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace lanternix::testing {
namespace {

// Kept outside the test body because the statement given to EXPECT_FATAL_FAILURE cannot use the
// test's local variables.
void require_a_missing_program() {
  LANTERNIX_REQUIRE_PROGRAM(false, "the program is not installed");
}

void start_a_missing_server() {
  LANTERNIX_SKIP_OR_FAIL(*missing_programs("PostgreSQL", {"no-such-program-here"}));
}

TEST(RequiredProgram, OnlyCiTrueCountsAsCi) {
  struct Case {
    const char* value;
    bool ci;
  };
  // Exactly "true" counts. The value "1", which many tools also take as yes, and the empty text do
  // not. The null case is the one printed as "(unset)".
  for (const Case& each : {Case{"true", true}, Case{"1", false}, Case{"false", false},
                           Case{"", false}, Case{nullptr, false}}) {
    ScopedEnv ci("CI", each.value);
    EXPECT_EQ(under_ci(), each.ci) << (each.value ? each.value : "(unset)");
  }
}

TEST(RequiredProgram, AMissingProgramFailsUnderCi) {
  ScopedEnv ci("CI", "true");
  // The test passes because the helper fails: the macro catches that fatal failure and checks that
  // its message contains the given text.
  EXPECT_FATAL_FAILURE(require_a_missing_program(), "the program is not installed");
}

TEST(RequiredProgram, AServerWhoseProgramsAreMissingFailsUnderCi) {
  ScopedEnv ci("CI", "true");
  EXPECT_FATAL_FAILURE(start_a_missing_server(),
                       "PostgreSQL is not installed here (no-such-program-here is missing)");
}

} // namespace
} // namespace lanternix::testing
