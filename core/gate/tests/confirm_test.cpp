// Write confirmation tokens: what a "needs_confirm" answer carries, what a token is bound to,
// that it is used up by its first presentation, expires, and asks for the typed environment name
// in a protected environment.
#include "core/gate/confirm.hpp"
#include "core/tests/core_fixture.hpp"

#include <regex>

using namespace lanternix::core;
namespace engines = lanternix::engines;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

// Holds the write that the tests confirm. Each test gets a fresh fixture, so it can change target
// freely; English is set because messages are compared word for word.
struct ConfirmTest : test::CoreFixture {
  ConfirmTest() {
    set_language_english(true);
    target.statement = "UPDATE t SET a = 1";
    target.conn_id = "c1";
    target.env.id = "e1";
    target.env.name = "prod";
  }

  // Issues a token for the target and answers it.
  std::string issue(const ConfirmTarget& at) {
    // The batch is the same for each call, so tokens issued here differ in what they are bound to
    // only through the target passed in.
    engines::StatementBatch batch;
    batch.statements.push_back({"UPDATE t SET a = 1", "update", true});
    RpcError asked = issue_confirmation(*core, at, 3, batch);
    EXPECT_EQ(asked.code, "needs_confirm");
    return std::string(asked.data->at("token").as_string());
  }

  // "true", "false" or "code: message".
  std::string check(const std::optional<RunConfirm>& confirm, const ConfirmTarget& at) {
    // A plain false means there is no usable confirmation and the caller has to ask again; an
    // error is kept for a token that was found but came with the wrong environment name.
    auto checked = check_confirmation(*core, confirm, at);
    if (!checked) {
      return checked.error().code + ": " + checked.error().message;
    }
    return *checked ? "true" : "false";
  }

  static RunConfirm with(std::string token, std::optional<std::string> name = std::nullopt) {
    return RunConfirm{std::move(token), std::move(name)};
  }

  ConfirmTarget target;
};

TEST_F(ConfirmTest, TheAnswerCarriesAFreshTokenAndTheStatements) {
  engines::StatementBatch batch;
  batch.statements.push_back({"SELECT 1", "select", false});
  batch.statements.push_back({"DELETE FROM t", "delete", true});
  target.env.is_protected = true;
  // No estimate is passed, which the answer must show as null rather than leave out.
  RpcError asked = issue_confirmation(*core, target, std::nullopt, batch);
  EXPECT_EQ(asked.code, "needs_confirm");
  EXPECT_EQ(asked.message, "This write needs confirmation");
  ASSERT_TRUE(asked.data.has_value());
  std::string token(asked.data->at("token").as_string());
  // 64 hex digits are 32 bytes.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  json::object data = asked.data->as_object();
  // The token differs on each run, so it is replaced in place and the rest can be compared as
  // exact text.
  data["token"] = "T";
  EXPECT_EQ(to_json_text(data),
            R"({"token":"T","statement":"UPDATE t SET a = 1","estimate":null,"protected":true,)"
            R"("envName":"prod","account":"write","statements":[{"text":"SELECT 1","write":false},)"
            R"({"text":"DELETE FROM t","write":true}]})");
  // Asking again for the same write gives a new token, not the earlier one.
  EXPECT_NE(issue(target), token);
}

TEST_F(ConfirmTest, ATokenIsBoundToItsStatementConnectionAndDatabase) {
  // No confirmation at all and an unknown token are both a plain false, not an error.
  EXPECT_EQ(check(std::nullopt, target), "false");
  EXPECT_EQ(check(with("never issued"), target), "false");

  std::string token = issue(target);
  EXPECT_EQ(check(with(token), target), "true");
  EXPECT_EQ(check(with(token), target), "false") << "a token is good for one run";

  ConfirmTarget changed = target;
  // The statement is compared exactly: one trailing space makes it another statement. Each case
  // issues its own token because presenting one uses it up.
  changed.statement += " ";
  EXPECT_EQ(check(with(issue(target)), changed), "false");
  changed = target;
  changed.conn_id = "c2";
  EXPECT_EQ(check(with(issue(target)), changed), "false");
  changed = target;
  changed.db = "other";
  EXPECT_EQ(check(with(issue(target)), changed), "false");
  // No database and an empty one are the same database.
  changed = target;
  changed.db = "";
  EXPECT_EQ(check(with(issue(target)), changed), "true");
}

TEST_F(ConfirmTest, AProtectedEnvironmentWantsItsNameTyped) {
  target.env.is_protected = true;
  // White space around the typed name is ignored, including the ideographic space U+3000 and the
  // tab.
  EXPECT_EQ(check(with(issue(target), " \u3000prod\t"), target), "true");
  const std::string refused = "bad_request: Type the environment name prod to confirm";
  std::string token = issue(target);
  // The case of the name counts, and a wrong name still uses up the token, so a second try with
  // the right name needs a new one.
  EXPECT_EQ(check(with(token, "Prod"), target), refused);
  EXPECT_EQ(check(with(token, "prod"), target), "false") << "the refused token is gone";
  // Leaving the name out is refused in the same way as typing a wrong one.
  EXPECT_EQ(check(with(issue(target)), target), refused);
}

TEST_F(ConfirmTest, ExpiredTokensAreRefusedAndPurged) {
  std::string old_token = issue(target);
  std::string stale_token = issue(target);
  {
    // The expiry times are moved into the past instead of waiting ten minutes; the block lets go
    // of the mutex before the next calls.
    std::lock_guard lock(core->confirmations.mutex);
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    core->confirmations.by_token.at(old_token)->expires = past;
    core->confirmations.by_token.at(stale_token)->expires = past;
  }
  EXPECT_EQ(check(with(old_token), target), "false");
  // The stale token is never presented, so it is issuing a new one that clears it out of the map.
  std::string fresh = issue(target);
  {
    std::lock_guard lock(core->confirmations.mutex);
    EXPECT_EQ(core->confirmations.by_token.count(stale_token), 0u);
    EXPECT_EQ(core->confirmations.by_token.size(), 1u);
  }
  const auto lifetime =
      core->confirmations.by_token.at(fresh)->expires - std::chrono::steady_clock::now();
  // The lower bound leaves ten seconds for a slow run; the upper one holds because time has passed
  // since the token was issued.
  EXPECT_GT(lifetime, std::chrono::seconds(590));
  EXPECT_LE(lifetime, confirmation_lifetime);
  EXPECT_EQ(check(with(fresh), target), "true");
}

} // namespace
