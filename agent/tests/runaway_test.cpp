// The runaway guard counts a turn's model requests in a sliding window.
#include "agent/runaway.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace lanternix::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The request count is a running total, so the guard works with the increase since the last call.
// With a limit of 3 in 10 s, 2 at 0 s and 4 at 9 s put four requests in the window, which is too
// many. For 3 at 0 s and 4 at 10 s the first three have just left, which leaves one.
TEST(RunawayGuard, MoreThanTheLimitWithinTheWindowIsARunaway) {
  struct Step {
    std::size_t requests; // counted so far in the turn
    Clock::duration at;   // since the turn began
    bool runaway;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"exactly the limit at once", {{3, 0s, false}}},
      {"one more than the limit at once", {{4, 0s, true}}},
      {"one at a time, over the limit",
       {{1, 0s, false}, {2, 1s, false}, {3, 2s, false}, {4, 3s, true}}},
      {"the oldest leave the window", {{3, 0s, false}, {4, 10s, false}, {5, 11s, false}}},
      {"many inside the window", {{2, 0s, false}, {4, 9s, true}}},
      {"a quiet line counts nothing", {{3, 0s, false}, {3, 1s, false}, {3, 2s, false}}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A fresh guard for each case, so no requests carry over from the case before.
    RunawayGuard guard(RunawayLimit{3, 10s});
    const Clock::time_point start{};
    for (const Step& step : each.steps) {
      EXPECT_EQ(guard.note(step.requests, start + step.at), step.runaway) << step.requests;
    }
  }
}

TEST(RunawayGuard, TheErrorSaysWhatWasStopped) {
  // Both numbers in the message come from the limit passed in.
  EXPECT_EQ(runaway_error_text(RunawayLimit{100, 60s}),
            "Claude Code asked the model more than 100 times within 60 s without finishing: the "
            "turn was stopped");
}

} // namespace
} // namespace lanternix::agent
