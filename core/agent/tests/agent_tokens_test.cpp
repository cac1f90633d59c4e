/*
 * Checks the life of an agent's session token against a real core: issuing, lookup and withdrawal.
 * A token is issued for a run's origin and found again through its hash, which gives that origin
 * back. Asking again for the same tab returns the same token until it is withdrawn, either for the
 * tab alone or when a removed workspace names the tab.
 */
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

// Hashes the token first, as the lookup takes a hash and finds nothing for the plain text.
bool accepted(Core& core, const std::string& token) {
  return agent_token_origin(core, token_hash(token)).has_value();
}

// The tokens are kept, and looked up, by their hash: the map never holds a token's text, and a
// presented token is found only through the hash of what was presented.
TEST_F(AgentTokens, KeptAndFoundByTheirHash) {
  const std::string token = agent_session_token(*core, agent_origin("t1"));
  {
    std::lock_guard lock(core->mcp.mutex);
    ASSERT_EQ(core->mcp.agent_tokens.size(), 1u);
    EXPECT_EQ(core->mcp.agent_tokens.begin()->first, token_hash(token));
    EXPECT_FALSE(core->mcp.agent_tokens.contains(token));
  }
  const auto origin = agent_token_origin(*core, token_hash(token));
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->tab_id, "t1");
  EXPECT_FALSE(agent_token_origin(*core, token));
  EXPECT_FALSE(agent_token_origin(*core, token_hash(token + "x")));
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
  // A withdrawn token does not come back: the tab's next session gets a new text, so the old one
  // stays refused.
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
