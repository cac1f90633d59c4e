// The cloud session against the stand-in: tickets, their reuse, an account no longer accepted,
// the freshen window, the workspace API's errors and the Personal workspace claim.
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/personal_claim.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/sealing.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Drives the cloud session of a core and counts the ticket requests that reach the test cloud,
// which tells a fresh fetch from a reused token. The session tests begin signed in as u1, then
// drop the cached token, revoke the account token or shrink the freshen window before calling in.
// The claim test begins signed out, with rows already stored under "personal", and signs in
// afterwards. Coroutines run on the fixture's pool while the test thread blocks on the future,
// which also rethrows an exception that leaves the coroutine.
template <typename T> T run_on(asio::thread_pool& pool, asio::awaitable<T> task) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

// The language is set before the sign-in so that the error messages compared below are the English
// ones. The sign-in may itself ask for tickets, so the tests compare tickets() with a count taken
// earlier, not with a fixed number.
struct SessionFixture : AccountFixture {
  SessionFixture() {
    set_language_english(true);
    sign_in_as("u1");
  }
  std::size_t tickets() { return cloud->requests_of("POST /api/apps/ticket").size(); }
};

TEST_F(SessionFixture, ConcurrentCallersShareOneTicket) {
  // With the token from the sign-in still cached, both callers could be served without a request
  // and the count would not rise by one.
  drop_cached_token(*core);
  const std::size_t before = tickets();
  // The core is passed as a parameter, not captured: parameters are copied into the coroutine
  // frame, so the core stays alive across each suspension.
  auto both = [](std::shared_ptr<Core> core) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator starts both calls together and resumes when both have finished, so the
    // second one arrives while the first ticket may still be under way.
    auto [a, b] = co_await (cloud_token(core) && cloud_token(core));
    co_return a && b && *a == *b;
  };
  EXPECT_TRUE(run_on(pool, both(core)));
  EXPECT_EQ(tickets(), before + 1);
}

TEST_F(SessionFixture, ARefusedAccountTokenSignsOutHere) {
  cloud->revoke_account_token("u1");
  drop_cached_token(*core);
  // A window of 0 makes freshen go to the cloud at once instead of answering from the recent
  // sign-in, so the revoked token is noticed.
  core->cloud.timings.freshen_window_ms = 0;
  const std::size_t events_before = sink->seen().size();
  EXPECT_EQ(call("account.freshen"),
            R"({"error":{"code":"signed_out","message":)"
            R"("Your Solvance sign-in has expired — please sign in again"}})");
  // value() unwraps the result of reading the store; what is tested is the optional inside it, so
  // a failed read is not mistaken for a missing account.
  EXPECT_FALSE(secret_get(core->store, "account").value());
  const auto seen = sink->seen();
  // Proves that the last event is a new one, and keeps back() from being called on an empty list.
  ASSERT_GT(seen.size(), events_before);
  EXPECT_EQ(seen.back(), R"(account {"signedIn":false})");
  // Once signed out, freshen is no longer an error: it answers that nothing was fetched.
  EXPECT_EQ(call("account.freshen"), R"({"result":{"fetched":false,"signedIn":false}})");
}

TEST_F(SessionFixture, FreshenServesTheWindowWithOneLaterRefresh) {
  core->cloud.timings.freshen_window_ms = 400;
  std::this_thread::sleep_for(std::chrono::milliseconds(450)); // past the sign-in's refresh
  EXPECT_EQ(call("account.freshen"), R"({"result":{"fetched":true}})");
  const std::size_t after_first = tickets();
  // These five calls fall inside the 400 ms window opened by the fetch above. Each is answered
  // without a ticket and told how long is left, at most the whole window.
  for (int i = 0; i < 5; ++i) {
    auto answer = json::parse(call("account.freshen")).at("result");
    EXPECT_EQ(answer.at("fetched"), false);
    EXPECT_LE(answer.at("inMs").to_number<std::int64_t>(), 400);
  }
  EXPECT_EQ(tickets(), after_first);
  // Waits up to 100 x 20 ms, two seconds, for the refresh that the calls inside the window left
  // behind.
  for (int i = 0; i < 100 && tickets() == after_first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaves time for a surplus refresh to show up, so the count of one more proves that the five
  // calls shared a single refresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tickets(), after_first + 1);
}

TEST_F(SessionFixture, ChangedTeamsAreAnnouncedUnchangedOnesAreNot) {
  // With no window each freshen fetches, so the missing event below comes from equal teams and not
  // from a skipped request.
  core->cloud.timings.freshen_window_ms = 0;
  auto account_events = [this] {
    auto names = sink->names();
    return std::count(names.begin(), names.end(), "account");
  };
  const auto before = account_events();
  call("account.freshen");
  EXPECT_EQ(account_events(), before); // same teams
  cloud->set_teams("u1", json::array{json::object{{"id", "t-2"}, {"name", "Two"}}});
  call("account.freshen");
  EXPECT_EQ(account_events(), before + 1);
  EXPECT_EQ(sink->seen().back(), R"(workspaces {"teams":true})");
  // The new team was set without a role, and the state shows that as null instead of leaving the
  // key out.
  EXPECT_EQ(json::parse(call("app.state")).at("result").at("account").at("teams"),
            json::parse(R"([{"id":"t-2","name":"Two","role":null}])"));
}

TEST_F(SessionFixture, WorkspaceApiErrorsChangeNothingLocally) {
  // A 403 "not_a_member" is only an answer: the team workspace stays on this computer.
  ASSERT_TRUE(core->store.execute(
      "INSERT INTO workspaces (id, team, data, version) VALUES ('w1', 1, '{}', 3)"));
  cloud->fail("PUT /v1/workspaces/w1/settings",
              testing::CloudFault{403, R"({"error":"not_a_member"})", {}, -1});
  CloudRequest request{"PUT", "/v1/workspaces/w1/settings", json::value(json::object{})};
  auto answer = run_on(pool, cloud_call_json(core, RequestScope{}, request));
  // Stops here on success, because error() may not be read from a result that holds a value.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "not_a_member");
  EXPECT_EQ(*answer.error().data, json::parse(R"({"error":"not_a_member"})"));
  auto rows = core->store.query("SELECT id FROM workspaces WHERE id = 'w1'",
                                [](const sqlite::Statement& row) { return row.column_text(0); });
  EXPECT_EQ(rows->size(), 1u);

  // A 401 of the workspace API drops only the cached token: the next call fetches a ticket.
  cloud->fail("GET /v1/workspaces", testing::CloudFault{401, "", {}, 1});
  // The first call below still uses the cached token and gets the 401; the second has to fetch a
  // ticket. Both together therefore cost exactly one.
  const std::size_t before = tickets();
  CloudRequest list{"GET", "/v1/workspaces", std::nullopt};
  EXPECT_EQ(run_on(pool, cloud_call_json(core, RequestScope{}, list)).error().code, "signed_out");
  EXPECT_TRUE(run_on(pool, cloud_call_json(core, RequestScope{}, list)));
  EXPECT_EQ(tickets(), before + 1);
  // Unlike a refused account token, a 401 from the workspace API leaves the stored account in
  // place, although the caller sees the same "signed_out" code.
  EXPECT_TRUE(secret_get(core->store, "account").value());
}

// The claim of a computer that had a Personal workspace before its first sign-in.
struct ClaimFixture : AccountFixture {};

TEST_F(ClaimFixture, FirstSignInMovesThePersonalWorkspaceOnce) {
  seal::SecretKey key = seal::new_key_pair().secret_key;
  ASSERT_TRUE(store_key(*core, "personal", "env-1", "read", 1, key));
  // One row has the bare id and one a screen suffix: the claim must rename the prefix and keep the
  // suffix, so "personal#screen:s1" becomes "personal:u1#screen:s1".
  ASSERT_TRUE(core->store.execute("INSERT INTO tabs (ws, data) VALUES ('personal', '[1]'), "
                                  "('personal#screen:s1', '[2]')"));
  // The chat of w1 is the control: it belongs to another workspace and must keep its id.
  ASSERT_TRUE(core->store.execute(
      "INSERT INTO chats (tab_id, data) VALUES ('ask:personal:x', '{}'), ('ask:w1:y', '{}')"));
  ASSERT_TRUE(core->store.execute("INSERT INTO history (id, ws) VALUES ('h1', 'personal')"));
  ASSERT_TRUE(kv_set_string(core->store, "active_ws#screen:s1", "personal"));

  sign_in_as("u1");
  auto texts = [this](std::string_view sql) {
    return core->store.query(sql, [](const sqlite::Statement& row) { return row.column_text(0); })
        .value();
  };
  EXPECT_EQ(kv_string(core->store, "personal_owner"), "u1");
  EXPECT_EQ(texts("SELECT ws FROM tabs ORDER BY ws"),
            (std::vector<std::string>{"personal:u1", "personal:u1#screen:s1"}));
  EXPECT_EQ(texts("SELECT tab_id FROM chats ORDER BY tab_id"),
            (std::vector<std::string>{"ask:personal:u1:x", "ask:w1:y"}));
  EXPECT_EQ(texts("SELECT ws FROM history"), (std::vector<std::string>{"personal:u1"}));
  EXPECT_EQ(kv_string(core->store, "active_ws#screen:s1"), "personal:u1");
  EXPECT_TRUE(texts("SELECT ws FROM keys WHERE ws = 'personal'").empty());
  // Reading the key back with the vault key shows that it can still be opened under the new
  // workspace id, which a look at the renamed row would not prove.
  auto moved = load_env_key(core->store, core->vault_key.bytes(), "personal:u1", "env-1", "read", 1);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved == key);

  // A second run, here after another sign-in, moves nothing.
  ASSERT_TRUE(core->store.execute("INSERT INTO history (id, ws) VALUES ('h2', 'personal')"));
  call("account.signOut");
  sign_in_as("u2");
  // Called directly as well, so the result does not depend on whether the sign-in of u2 ran the
  // claim. The owner stays u1 and the late row keeps its plain id.
  claim_personal_workspace(*core);
  EXPECT_EQ(texts("SELECT ws FROM history WHERE id = 'h2'"), (std::vector<std::string>{"personal"}));
  EXPECT_EQ(kv_string(core->store, "personal_owner"), "u1");
}

} // namespace
} // namespace lanternix::core::test
