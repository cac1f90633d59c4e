// The core host's end after an agent turn through the real Claude Code program (aimed at the
// Messages API stand-in): the turn leaves its child running for the tab's next turn, with pipes
// registered with the host's reactor, and the host must stop it before that reactor goes. Each
// round starts a host on a fresh folder, waits for one turn to end, sends SIGTERM and demands a
// clean exit; a heap damaged at exit fails a round with a signal or glibc's abort, and the
// sanitizer build with its report's exit code.
#include "testing/core_host/tests/host_agent.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace lanternix::testing::host;

namespace {

constexpr int rounds = 20;

} // namespace

TEST(CoreHostShutdown, TwentyShutdownsInARowAfterAnAgentTurnExitCleanly) {
  LANTERNIX_REQUIRE_PROGRAM(std::filesystem::exists(claude_program),
                            "Claude Code is not installed in testing/npm");
  lanternix::testing::MessagesStandIn api;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto home = lanternix::testing::TempDir::create("core-host-stop").value();
    auto host = start_host(home.path(), {"--agent"});
    ASSERT_TRUE(host);
    ASSERT_EQ(use_claude_code(*host, api), "");
    const std::string ended =
        turn_end(*host, [&] { return ask(*host, "ask:personal:stop", "hello"); });
    EXPECT_NE(ended.find(R"("type":"done")"), std::string::npos) << ended;

    const auto status = stop_host(*host);
    ASSERT_TRUE(status.success()) << "exit code " << status.code << ", signal " << status.signal;
  }
}
