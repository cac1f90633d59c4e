// agent.send before the turn: whether the stored Claude session may be resumed under the
// credentials of this message (and the notice when it may not), and the team workspace's checks
// on a team Claude account: connections the member never shared, and the team's e-mail domains.
// Claude Code is not installed here, so every accepted turn ends at once with its launch error.
#include "core/accounts/account_view.hpp"
#include "core/accounts/scopes.hpp"
#include "core/agent/tests/agent_fixture.hpp"
#include "core/store/kv.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/spaces.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <limits>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

struct AgentSend : AgentFixture {
  AgentSend() {
    set_language_english(true);
    const std::string saved =
        call("models.save",
             R"({"model":{"id":"m1","name":"Stand-in","baseUrl":"http://127.0.0.1:9/v1/",)"
             R"("model":"stand-in-model","runner":"claude"},"apiKey":"sk-x"})");
    EXPECT_TRUE(saved.starts_with(R"({"result")")) << saved;
  }

  // A conversation row with this Claude session, kept under these credentials (NULL when none).
  void stored_session(const std::string& tab, const std::optional<std::string>& session,
                      const std::optional<std::string>& identity) {
    ASSERT_TRUE(save_chat(core->store, tab, json::array{}, session, std::nullopt));
    ASSERT_TRUE(core->store.execute("UPDATE chats SET auth_identity = ?2 WHERE tab_id = ?1", tab,
                                    identity));
  }

  std::string send_with(const std::string& tab, const std::string& model,
                        const std::string& extra = "") {
    return call("agent.send", R"({"tabId":)" + json_quoted(tab) + R"(,"text":"hi","model":)" +
                                  model + extra + "}");
  }

  // The reply's notice (null when none), after the turn it started has ended.
  json::value notice_of(const std::string& tab, const std::string& reply) {
    const auto parsed = json::parse(reply);
    EXPECT_TRUE(parsed.as_object().contains("result")) << reply;
    if (!parsed.as_object().contains("result")) {
      return "(refused)";
    }
    EXPECT_TRUE(wait_until([&] { return !running(tab); }));
    return parsed.at("result").at("notice");
  }

  // The team "Ops" of add_team() linked to the cloud team ct1, whose members must sign in to
  // Claude with a corp.example address; its Claude account is signed in as ann@gmail.com.
  void team_with_domains() {
    add_team();
    ASSERT_TRUE(core->store.execute(
        "UPDATE workspaces SET data = json_set(data, '$.teamId', 'ct1') WHERE id = 'team1'"));
    core->workspaces.evict("team1");
    {
      // The cloud session's token, as a ticket of the site names the team.
      const json::object claim{
          {"teams",
           json::array{json::object{
               {"id", "ct1"}, {"name", "Ops"}, {"claudeDomains", json::array{"corp.example"}}}}}};
      std::lock_guard lock(core->cloud.token_mutex);
      core->cloud.token = std::make_shared<const CloudToken>(CloudToken{
          lanternix::testing::make_test_jwt(claim), std::numeric_limits<std::int64_t>::max()});
    }
    auto workspace = current_workspace(*core, RequestScope{});
    team_account = resolve_claude_account(*core, *workspace, json::object{}).second;
    ASSERT_TRUE(team_account.config_dir);
    ASSERT_TRUE(kv_set_value(core->store, claude_login_key(*team_account.config_dir),
                             json::object{{"loggedIn", true}, {"email", "ann@gmail.com"}}));
  }

  // A connection in the team's "prod"; `mine` makes it the member's own, shared with nobody.
  std::string team_conn(bool mine) {
    ConnBody body;
    body.name = mine ? "scratch" : "orders";
    body.kind = "postgres";
    body.host = "127.0.0.1";
    body.port = 1;
    body.read_user = "u";
    const std::string id = team_object("connection", conn_body_json(body), "read");
    if (mine) {
      EXPECT_TRUE(
          core->store.execute(R"(UPDATE objects SET meta = '{"owner":"m1"}' WHERE id = ?)", id));
      core->workspaces.evict("team1");
    }
    return id;
  }

  AccountEntry team_account;
};

TEST_F(AgentSend, AStoredSessionIsResumedOnlyUnderItsOwnCredentials) {
  const std::string claude = R"({"name":"sonnet"})";
  const std::string endpoint = R"({"kind":"custom","id":"m1"})";
  const std::string direct = R"({"kind":"custom","id":"d9"})";
  const std::string other_account =
      "Now on Usual login: a session never moves to another account, so this message starts a new "
      "Claude session";
  const std::string to_endpoint =
      "Now on Stand-in: sessions don't carry over between vendors, so this message starts a new "
      "Claude session";
  const std::string to_login =
      "Now on Usual login: sessions don't carry over between vendors, so this message starts a "
      "new Claude session";
  struct Case {
    std::optional<std::string> session;
    std::optional<std::string> identity; // as stored
    std::string model;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"s1", std::nullopt, claude, std::nullopt}, // kept before identities were: the usual login
      {"s1", "login", claude, std::nullopt},
      {"s1", "config:/home/a/.claude-work", claude, other_account},
      {"s1", std::nullopt, endpoint, to_endpoint},
      {"s1", "login", endpoint, to_endpoint},
      {"s1", "url:http://127.0.0.1:9/v1", endpoint, std::nullopt},
      {"s1", "url:https://elsewhere.example", claude, to_login},
      {"s1", "config:/home/a/.claude-work", direct,
       std::nullopt}, // the Messages API keeps no session
      {std::nullopt, "config:/home/a/.claude-work", claude, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& each = cases[i];
    const std::string tab = "ask:personal:c" + std::to_string(i);
    stored_session(tab, each.session, each.identity);
    const json::value notice = notice_of(tab, send_with(tab, each.model));
    const json::value expected = each.notice ? json::value(*each.notice) : json::value(nullptr);
    EXPECT_EQ(notice, expected) << i;
    // The user's message carries the notice too.
    const auto messages = history(tab).as_array();
    ASSERT_FALSE(messages.empty()) << i;
    const auto& user = messages.front().as_object();
    EXPECT_EQ(user.at("text"), "hi");
    EXPECT_EQ(user.contains("notice") ? user.at("notice") : json::value(nullptr), expected) << i;
  }

  set_language_english(false);
  const std::string tab = "ask:personal:zh";
  stored_session(tab, "s1", "login");
  EXPECT_EQ(notice_of(tab, send_with(tab, endpoint)),
            "现在用的是 Stand-in：会话不能跨服务商延续，这条消息开始一个新的 Claude 会话");
}

TEST_F(AgentSend, ATeamClaudeAccountKeepsToTheTeamsConnectionsAndDomains) {
  team_with_domains();
  const std::string mine = team_conn(true);
  const std::string shared = team_conn(false);
  const std::string claude = R"({"name":"sonnet"})";
  const std::string own_model = R"({"kind":"custom","id":"m1"})";
  const std::string domain_refusal =
      R"({"error":{"code":"claude_domain","message":"Ops expects an @corp.example Claude account )"
      R"(— this one is ann@gmail.com","data":)";
  const auto context = [](const std::string& conn) {
    return R"(,"context":{"connId":)" + json_quoted(conn) + "}";
  };

  // A connection the member never shared: refused before it is opened, unless the model is their
  // own.
  EXPECT_EQ(send_with("t-mine", claude, context(mine)),
            R"({"error":{"code":"team_only","message":"This connection is yours and isn't shared )"
            R"(in Ops: the Agent on Ops's Claude account only works with the team's shared )"
            R"(connections. Share it, or pick a model of your own in the model menu"}})");
  EXPECT_EQ(history("t-mine"), json::array());
  EXPECT_EQ(notice_of("t-own", send_with("t-own", own_model, context(mine))), nullptr);

  // The team's domains are checked for a new session on a team Claude account: on a shared
  // connection and in a full-screen conversation alike, not when the member goes on anyway.
  EXPECT_TRUE(send_with("t-shared", claude, context(shared)).starts_with(domain_refusal));
  EXPECT_EQ(history("t-shared"), json::array());
  const std::string refused = send_with("ask:team1:c1", claude);
  ASSERT_TRUE(refused.starts_with(domain_refusal)) << refused;
  const auto data = json::parse(refused).at("error").at("data");
  EXPECT_EQ(data.at("account"), team_account.id.c_str());
  EXPECT_EQ(data.at("expected"), json::parse(R"(["corp.example"])"));
  EXPECT_EQ(data.at("email"), "ann@gmail.com");
  EXPECT_EQ(history("ask:team1:c1"), json::array());
  EXPECT_EQ(
      notice_of("ask:team1:c1", send_with("ask:team1:c1", claude, R"(,"continueAnyway":true)")),
      nullptr);
  EXPECT_TRUE(
      send_with("ask:team1:c2", claude, R"(,"continueAnyway":"yes")").starts_with(domain_refusal));

  // A session that resumes under the same account was checked when it began.
  stored_session("ask:team1:c3", "s1", "config:" + *team_account.config_dir);
  EXPECT_EQ(notice_of("ask:team1:c3", send_with("ask:team1:c3", claude)), nullptr);
}

} // namespace
} // namespace lanternix::core::test
