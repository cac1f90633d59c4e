// OAuth apps calling the database tools: access tokens minted by the OAuth stand-in, sent by the
// official MCP SDK client to the core's own server, statements run on real PostgreSQL. The app's
// grant decides what it may do, and a token without the write scope only reads.
#include "core/mcp/oauth/grants.hpp"
#include "core/mcp/oauth/tests/standin_site.hpp"
#include "core/mcp/tools/tests/sdk_call.hpp"
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "core/mcp/tools/tool_call.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/personal_claim.hpp"
#include "core/workspaces/registry.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/tools.hpp"
#include "testing/peers/oauth_issuer.hpp"

#include <filesystem>
#include <future>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using base::to_json_text;

// Made of "personal:" and the user_id of the account stored in SetUp; the two must change
// together.
constexpr std::string_view workspace = "personal:u1";

// Each test starts with a signed-in account, a fresh three-row table and an app already allowed,
// so calls reach the tools without a consent step. Tests then narrow the grant or the token's
// scope.
struct OAuthTools : ToolsFixture {
  void SetUp() override {
    server = postgres();
    // Without the server, or without node and the SDK package checked next, there is nothing to
    // run the calls against or with.
    CONN_SERVER_OR_SKIP(server);
    LANTERNIX_REQUIRE_PROGRAM(lanternix::testing::find_program("node") &&
                                  fs::exists(sdk_npm_root / "@modelcontextprotocol" / "sdk"),
                              "node or testing/npm is not installed: run setup/install-test-peers");
    setenv("LANTERNIX_SITE", site.base_url().c_str(), 1);
    setenv("LANTERNIX_OAUTH_ISSUER", site.base_url().c_str(), 1);
    set_language_english(true);
    // Replaces the site before the server starts, so no request is served with the default one.
    set_oauth_site(*core, std::make_shared<StandInSite>(site.port()));
    // Signed in, with this computer's Personal workspace the account's, as after a sign-in.
    ASSERT_TRUE(secret_write(core->store, core->vault_key.bytes(), "account",
                             R"({"token":"t","name":"Ann","email":"ann@x","user_id":"u1"})"));
    // The workspace has to belong to u1 before it is made active under the id "personal:u1" on the
    // next line.
    claim_personal_workspace(*core);
    ASSERT_TRUE(set_active_workspace(*core, std::nullopt, std::string(workspace)));
    new_env("dev", false);
    conn = postgres_conn(*server);
    // Dropped first because the approved write changes the rows; the table is back to 1, 2, 3 for
    // the next test.
    run_sql(conn, "postgres",
            "DROP TABLE IF EXISTS oauth_rows; "
            "CREATE TABLE oauth_rows AS SELECT g AS n FROM generate_series(1, 3) g");
    start_server();
    grant(R"({"state":"allowed"})");
  }
  void TearDown() override {
    unsetenv("LANTERNIX_SITE");
    unsetenv("LANTERNIX_OAUTH_ISSUER");
  }

  // The one grant of the test app in the Personal workspace, with these members changed.
  void grant(const std::string& members) {
    // Starts from a grant that permits everything the tests need: allowed, null envIds for no
    // limit on environments, and not read-only. The fixed id "g1" makes a later call replace the
    // grant instead of adding another.
    json::object doc{{"id", "g1"},
                     {"clientId", "https://app.example/callback"},
                     {"clientName", "Test App"},
                     {"workspaceId", workspace},
                     {"state", "allowed"},
                     {"envIds", nullptr},
                     {"readOnly", false},
                     {"autoApproveWrites", false},
                     {"createdAt", "2026-01-01T00:00:00Z"},
                     {"decidedAt", "2026-01-01T00:00:00Z"},
                     {"lastUsedAt", nullptr},
                     {"grantIds", json::array{}},
                     {"email", "ann@x"}};
    // Members are laid over the defaults, not over the grant stored before. After
    // {"state":"denied"}, a call with {"readOnly":true} is therefore allowed again.
    const json::value extra = json::parse(members);
    for (const auto& [key, value] : extra.as_object()) {
      doc[key] = value;
    }
    ASSERT_TRUE(upsert_grant(core->store, doc));
  }

  // Only the scope varies. The client_id equals the grant's clientId and "sub" the signed-in user,
  // which ties the token to the grant written by grant().
  std::string access_token(const std::string& scope) const {
    // Real time, so that the ten minutes up to "exp" begin at the moment of the call.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return site.mint(json::object{{"iss", site.base_url()},
                                  {"sub", "u1"},
                                  {"aud", fmt::format("http://127.0.0.1:{}/mcp/personal", port)},
                                  {"team", "personal"},
                                  {"scope", scope},
                                  {"client_id", "https://app.example/callback"},
                                  {"iat", now},
                                  {"exp", now + 600}});
  }

  // The tool call's result as the SDK client saw it.
  json::value sdk_call(const std::string& scope, const std::string& tool,
                       const std::string& arguments) {
    // Blocks until the tool has answered, so a call that waits for approval must run on another
    // thread. The SDK reports more than one thing; "call" is the part with isError and
    // structuredContent.
    return sdk_tool_call(fmt::format("http://127.0.0.1:{}/mcp/personal", port), access_token(scope),
                         tool, arguments)
        .at("call");
  }

  lanternix::testing::OAuthIssuer site;
  lanternix::testing::PostgresServer* server = nullptr;
  std::string conn;
};

// Changes all three rows whatever their values, so a successful run reports 3 rows affected.
const std::string update =
    R"({"connection":"dev/pg","statement":"UPDATE oauth_rows SET n = n + 1"})";

TEST_F(OAuthTools, AnAllowedAppReadsAndAWriteNeedsTheWriteScope) {
  struct Case {
    std::string scope;
    std::string tool;
    std::string arguments;
    bool error;
    std::string shown; // a part of the structured answer
  };
  // The sum of 1, 2 and 3 gives the row [[6]]. The last scope mixes in an ideographic space and
  // lanternix:admin: the token is still let in for reading, and neither brings the right to write.
  const std::vector<Case> cases = {
      {"lanternix:read", "query",
       R"({"connection":"dev/pg","statement":"SELECT sum(n) AS s FROM oauth_rows"})", false,
       R"("rows":[[6]])"},
      {"lanternix:read", "list_connections", "{}", false, R"("ref":"dev/pg")"},
      {"lanternix:read", "execute", update, true,
       R"x("message":"You have read-only access in dev: writes aren't allowed (pg's share, your )x"
       R"x(role or this app's authorization)")x"},
      {"openid lanternix:read\u3000lanternix:admin", "execute", update, true,
       R"("code":"read_only")"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.scope + " " + each.tool);
    const auto result = sdk_call(each.scope, each.tool, each.arguments);
    EXPECT_EQ(result.at("isError"), each.error) << result;
    const std::string shown = to_json_text(result.at("structuredContent"));
    EXPECT_NE(shown.find(each.shown), std::string::npos) << shown;
  }
  // Both refused writes leave a history entry although neither statement ran.
  EXPECT_EQ(history_of("UPDATE oauth_rows SET n = n + 1"),
            (std::vector<std::string>{"personal:u1 mcp 0 NULL Read-only access NULL",
                                      "personal:u1 mcp 0 NULL Read-only access NULL"}));
}

// Even with the write scope a statement is parked until the user answers, because the grant has
// autoApproveWrites false.
TEST_F(OAuthTools, AWriteWithTheWriteScopeWaitsForTheWindow) {
  auto calling = std::async(std::launch::async, [&] {
    return sdk_call("lanternix:read lanternix:write", "execute", update);
  });
  json::array approvals;
  // Up to about 30 s, as the SDK client has to start and connect before its call can ask for
  // approval. A failed listing counts as an empty one and is tried again.
  for (int tries = 0; tries < 3000 && approvals.empty(); ++tries) {
    if (auto listed = call_raw("approval.pending")) {
      approvals = listed->as_array();
    }
    if (approvals.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(approvals.size(), 1u) << "no approval came";
  EXPECT_EQ(approvals.at(0).at("tokenName"), "Test App");
  // This answer lets the thread in `calling` go on, so it must come before calling.get().
  EXPECT_EQ(call("approval.respond",
                 R"({"id":)" + json_quoted(std::string(approvals.at(0).at("id").as_string())) +
                     R"(,"allow":true})"),
            R"({"result":{}})");
  const auto result = calling.get();
  EXPECT_EQ(result.at("isError"), false) << result;
  EXPECT_NE(to_json_text(result.at("structuredContent")).find(R"("summary":"3 rows affected · )"),
            std::string::npos)
      << result;
  // The grant's own read-only switch wins over the token's scope.
  grant(R"({"readOnly":true})");
  // The grant is replaced while the server runs, and the next call already obeys it. It is refused
  // outright, with no approval to answer.
  const auto refused = sdk_call("lanternix:read lanternix:write", "execute", update);
  EXPECT_EQ(refused.at("structuredContent").at("error").at("code"), "read_only") << refused;
}

// The grant is read again at every call: one no longer allowed, gone or of a workspace not held
// here refuses the call with the revoked text.
TEST_F(OAuthTools, AGrantNoLongerAllowedRefusesTheCall) {
  // The key is "grant:" followed by the grant's id; the check finds the stored grant through it.
  mcp::McpCaller caller{"grant:g1", "Test App", std::nullopt, "lanternix:read",
                        mcp::CallerSource::mcp};
  auto origin = agent_grant_check(*core, caller);
  ASSERT_TRUE(origin) << origin.error().message;
  EXPECT_EQ(origin->workspace, workspace);
  EXPECT_EQ(origin->label, "Test App");
  EXPECT_EQ(origin->token_id, "grant:g1");
  // The stored grant has readOnly false, so this comes from the caller's scope. The write scope
  // alone lifts it below.
  EXPECT_TRUE(origin->read_only);
  EXPECT_FALSE(origin->env_ids.has_value());
  caller.scope = "lanternix:write";
  EXPECT_FALSE(agent_grant_check(*core, caller)->read_only);

  struct Case {
    std::string members;
    std::string caller_key;
  };
  // The state must match exactly, so "Allowed" counts as not allowed. In the last case the stored
  // grant is fine, but the caller names g2, which doesn't exist.
  const std::vector<Case> cases = {
      {R"({"state":"denied"})", "grant:g1"},
      {R"({"state":"Allowed"})", "grant:g1"},
      {R"({"state":"allowed","workspaceId":"personal:someone-else"})", "grant:g1"},
      {R"({"state":"allowed"})", "grant:g2"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.members + " " + each.caller_key);
    grant(each.members);
    caller.key = each.caller_key;
    auto refused = agent_grant_check(*core, caller);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "forbidden");
    EXPECT_EQ(refused.error().message, "This app's access on this computer was revoked");
  }
  // The number is dropped and "x" kept, so a malformed list still limits the app instead of
  // turning into no limit.
  grant(R"({"state":"allowed","envIds":["x",5]})");
  caller.key = "grant:g1";
  EXPECT_EQ(agent_grant_check(*core, caller)->env_ids, std::vector<std::string>{"x"});
}

} // namespace
} // namespace lanternix::core::test
