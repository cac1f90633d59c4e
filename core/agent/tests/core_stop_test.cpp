// The core's stop on a core that has done real work: a Claude Code turn whose query tool opened a
// pooled PostgreSQL client and whose child was kept for the tab's next turn, and a second turn
// that waits on a model that never answers. After `stop_core` nothing of it is left for the
// runtime's reactor.
#include "core/agent/tests/agent_fixture.hpp"
#include "core/core_stop.hpp"

#include <cerrno>
#include <csignal>

namespace lanternix::core::test {
namespace {

using lanternix::testing::MessagesPiece;
using lanternix::testing::MessagesReply;
using lanternix::testing::text_reply;
using lanternix::testing::tool_use_reply;

struct CoreStop : ClaudeCodeOnPostgres {};

TEST_F(CoreStop, EndsTurnsChildrenServersAndPooledClients) {
  api.push(tool_use_reply("msg_q", "toolu_1", "mcp__lanx__query", R"({"statement":"SELECT 1"})"));
  api.push(text_reply("msg_a", {"One."}));
  ASSERT_TRUE(send("tab-kept", "one?", conn).starts_with(R"({"result")"));
  ASSERT_TRUE(wait_until([&] { return turn_ended("tab-kept"); }));
  pid_t kept_child = 0;
  {
    std::lock_guard lock(core->sessions.mutex);
    ASSERT_TRUE(core->sessions.by_tab.contains("tab-kept"));
    kept_child = core->sessions.by_tab.at("tab-kept")->child.pid();
  }
  EXPECT_TRUE(core->pool.any_with_prefix(conn + "|"));
  std::uint16_t agent_port = 0;
  {
    std::lock_guard lock(core->mcp.mutex);
    agent_port = core->mcp.agent_server->port();
  }

  MessagesReply hung = text_reply("msg_h", {"thinking"});
  hung.body = {MessagesPiece{lanternix::testing::sse_message_start("msg_h"), {}}};
  hung.stall = true;
  api.push(hung);
  const std::size_t asked = api.message_requests().size();
  ASSERT_TRUE(send("tab-hung", "never answered", conn).starts_with(R"({"result")"));
  ASSERT_TRUE(api.wait_for_messages(asked + 1, std::chrono::minutes(2)));

  ASSERT_TRUE(stop_core_before_exit(core, pool.get_executor(), std::chrono::minutes(1)));
  {
    std::lock_guard lock(core->sessions.mutex);
    EXPECT_TRUE(core->sessions.by_tab.empty());
  }
  // Killed and reaped: no such process any more.
  EXPECT_EQ(::kill(kept_child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(running("tab-hung"));
  ASSERT_TRUE(wait_until([&] { return turn_ended("tab-hung"); }));
  EXPECT_EQ(agent_events("tab-hung").back().at("stopReason"), "cancelled");
  EXPECT_FALSE(lanternix::testing::port_accepts(agent_port));
  EXPECT_FALSE(core->pool.any_with_prefix(conn + "|"));
}

} // namespace
} // namespace lanternix::core::test
