// A turn on a Claude Code session that holds one tool turn, resumed after the core host has
// ended and started again on the same data folder, whether it ended cleanly or was killed: the
// resumed child is given the new host's MCP server (its address and a token the new host knows),
// reaches it, calls a tool there, and the turn ends with its answer.
#include "testing/core_host/tests/host_agent.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

using namespace lanternix::testing::host;
using lanternix::testing::text_reply;
using lanternix::testing::tool_use_reply;

TEST(CoreHostResume, ASessionWithOneToolTurnEndsItsNextTurnAfterARestart) {
  LANTERNIX_REQUIRE_PROGRAM(std::filesystem::exists(claude_program),
                            "Claude Code is not installed in testing/npm");
  struct Case {
    std::string end; // how the first host ends
    int signal;
  };
  const Case cases[] = {{"a clean end", SIGTERM}, {"a kill", SIGKILL}};
  const std::string tab = "ask:personal:resumed";
  for (const Case& each : cases) {
    SCOPED_TRACE(each.end);
    lanternix::testing::MessagesStandIn api;
    api.push(tool_use_reply("msg_t", "toolu_envs", "mcp__lanx__list_environments", "{}"));
    api.push(text_reply("msg_a", {"one environment"}));
    auto home = lanternix::testing::TempDir::create("core-host-resume").value();
    {
      auto first = start_host(home.path(), {"--agent"});
      ASSERT_TRUE(first);
      ASSERT_EQ(use_claude_code(*first, api), "");
      const std::string ended =
          turn_end(*first, [&] { return ask(*first, tab, "which environments?"); });
      ASSERT_NE(ended.find(R"("type":"done")"), std::string::npos) << ended;
      ::kill(first->child.pid(), each.signal);
      first->child.wait();
    }

    auto second = start_host(home.path(), {"--agent"});
    ASSERT_TRUE(second);
    const std::size_t asked = api.message_requests().size();
    api.push(tool_use_reply("msg_u", "toolu_again", "mcp__lanx__list_environments", "{}"));
    api.push(text_reply("msg_b", {"still one"}));
    const std::string events = turn_events(*second, [&] { return ask(*second, tab, "and now?"); });
    EXPECT_NE(events.find(R"("type":"tool_end","id":"toolu_again","name":"list_environments",)"
                          R"("ok":true)"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find(R"("type":"done")"), std::string::npos) << events;
    // The resumed child asked the model with the whole conversation, then once with the answer
    // of its tool: no request was repeated while its MCP server was out of reach.
    const auto requests = api.message_requests();
    ASSERT_EQ(requests.size(), asked + 2);
    EXPECT_NE(requests[asked].body.find("toolu_envs"), std::string::npos) << requests[asked].body;
    EXPECT_NE(requests[asked + 1].body.find("toolu_again"), std::string::npos)
        << requests[asked + 1].body;
    const auto status = stop_host(*second);
    EXPECT_TRUE(status.success()) << "exit code " << status.code << ", signal " << status.signal;
  }
}
