#include "core/mcp/tokens.hpp"
#include "core/tests/core_fixture.hpp"
#include "core/workspaces/removal.hpp"

namespace lanternix::core::test {
namespace {

using AgentTokens = CoreFixture;

RunOrigin agent_origin(std::string tab) {
  RunOrigin origin;
  origin.workspace = "personal";
  origin.tab_id = std::move(tab);
  origin.source = RunSource::agent;
  return origin;
}

bool accepted(Core& core, const std::string& token) {
  std::lock_guard lock(core.mcp.mutex);
  return core.mcp.agent_tokens.contains(token);
}

TEST_F(AgentTokens, ATabKeepsItsTokenUntilItIsWithdrawn) {
  EXPECT_FALSE(tab_token(*core, "t1"));
  const std::string first = agent_session_token(*core, agent_origin("t1"));
  const std::string other = agent_session_token(*core, agent_origin("t2"));
  EXPECT_TRUE(first.starts_with(agent_token_prefix));
  EXPECT_EQ(first.size(), agent_token_prefix.size() + 40);
  EXPECT_EQ(agent_session_token(*core, agent_origin("t1")), first);
  EXPECT_EQ(tab_token(*core, "t1"), first);

  withdraw_tab_tokens(*core, "t1");
  EXPECT_FALSE(accepted(*core, first));
  EXPECT_TRUE(accepted(*core, other));
  const std::string next = agent_session_token(*core, agent_origin("t1"));
  EXPECT_NE(next, first);
  EXPECT_TRUE(accepted(*core, next));
}

TEST_F(AgentTokens, RemovingAWorkspaceWithdrawsTheTokensOfItsTabs) {
  const std::string kept = agent_session_token(*core, agent_origin("other-tab"));
  const std::string dropped = agent_session_token(*core, agent_origin("gone-tab"));
  const auto& drop = core->workspaces.links.drop_agent_tokens.get();
  ASSERT_TRUE(drop);
  (*drop)(*core, RemovedWorkspace{"w1", {"gone-tab"}});
  EXPECT_FALSE(accepted(*core, dropped));
  EXPECT_TRUE(accepted(*core, kept));
}

} // namespace
} // namespace lanternix::core::test
