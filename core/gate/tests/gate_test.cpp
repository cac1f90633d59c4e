// The write gate against a real PostgreSQL server: row caps and automatic limits of reads, the
// confirmation of writes from the editor, the refusals by origin and AI policy, approval
// outcomes, engine and pool failures, and the history and audit rows each outcome leaves.
#include "core/gate/access.hpp"
#include "core/gate/confirm.hpp"
#include "core/gate/detail.hpp"
#include "core/gate/history.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/tests/gate_fixture.hpp"

#include <boost/json/parse.hpp>
#include <shared_mutex>
#include <thread>

using namespace lanternix::core;
using lanternix::base::to_json_text;
using test::error_text;
namespace json = boost::json;

namespace {

using GateTest = test::GateFixture;

// Builds the origin by hand, so a test picks each flag itself. With both flags left at false the
// origin may write, but an mcp write then has to wait for an approval.
RunOrigin origin_of(RunSource source, bool read_only = false, bool auto_approve = false) {
  RunOrigin origin;
  origin.source = source;
  origin.label = "test";
  origin.read_only = read_only;
  origin.auto_approve_writes = auto_approve;
  return origin;
}

// Returns a bare `"confirm":{...}` member without outer braces, ready to be spliced into a params
// object. Token and name are pasted in unescaped, so neither may hold a quote or a backslash.
std::string confirm_param(const std::string& token, const std::string& name) {
  return R"("confirm":{"token":")" + token + R"(","envName":")" + name + R"("})";
}

// Any answer other than needs_confirm is recorded as a non-fatal failure and yields an empty
// token, so the test goes on to its next check. The success test has to come first: error() may
// only be read when the answer holds no value.
std::string token_of(const RpcResult& answer) {
  if (answer || answer.error().code != "needs_confirm") {
    ADD_FAILURE() << "expected needs_confirm, got " << error_text(answer);
    return {};
  }
  return std::string(answer.error().data->at("token").as_string());
}

// Looks at the first statement's result only. Callers assert the answer beforehand, because
// dereferencing a failed one is undefined.
std::size_t first_rows(const RpcResult& answer) {
  return answer->at("results").at(0).at("rows").as_array().size();
}

TEST_F(GateTest, ReadsRunWithinTheRowCapAndTheAutomaticLimit) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  std::string id = postgres_conn(*server);
  // Thirty rows are more than the limits of 10, 5, 7 and 1 used below, so each cut shows up in the
  // row count.
  run_sql(id, "postgres",
          "DROP TABLE IF EXISTS gate_cap; "
          "CREATE TABLE gate_cap AS SELECT g AS n FROM generate_series(1, 30) g");
  {
    // The inner block gives the exclusive lock back before the first run. Code on the run path,
    // such as confirm_writes_in_test, takes the same mutex in shared mode and would block on it.
    std::unique_lock lock(core->prefs_mutex);
    core->prefs.auto_limit = AutoLimit{true, 10};
  }
  const std::string stmt = "SELECT n FROM gate_cap ORDER BY n";

  // The preference cuts 30 rows to 10. The answer's "limited" holds the number that was applied,
  // not just a flag.
  auto limited = run(id, stmt);
  ASSERT_TRUE(limited) << error_text(limited);
  EXPECT_EQ(first_rows(limited), 10u);
  EXPECT_EQ(limited->at("limited"), 10);
  EXPECT_EQ(limited->at("account"), "read");
  EXPECT_FALSE(limited->at("historyId").as_string().empty());

  // The call's own "autoLimit":false outranks the preference: all 30 rows come back and "limited"
  // is null.
  auto whole = run(id, stmt, R"("autoLimit":false)");
  ASSERT_TRUE(whole) << error_text(whole);
  EXPECT_EQ(first_rows(whole), 30u);
  EXPECT_EQ(whole->at("limited"), nullptr);

  // A page of the table: cut by the cap alone.
  auto paged = run_as(ui_run_origin(RequestScope{}, std::nullopt), id, stmt, 5, false);
  ASSERT_TRUE(paged) << error_text(paged);
  // Five of 30 rows fit the cap. "truncated" tells that rows were left out, while "limited" stays
  // null because no automatic limit was applied.
  EXPECT_EQ(first_rows(paged), 5u);
  EXPECT_EQ(paged->at("results").at(0).at("truncated"), true);
  EXPECT_EQ(paged->at("limited"), nullptr);

  // AI callers always read with the cap as their automatic limit; a cap of 0 is 1 row.
  auto agent = run_as(origin_of(RunSource::agent), id, stmt, 7, false);
  ASSERT_TRUE(agent) << error_text(agent);
  EXPECT_EQ(first_rows(agent), 7u);
  EXPECT_EQ(agent->at("limited"), 7);
  // The agent above passed false as the last argument and was limited all the same; here it is
  // true and the cap is 0, which is raised to 1.
  auto one = run_as(origin_of(RunSource::mcp), id, stmt, 0, true);
  ASSERT_TRUE(one) << error_text(one);
  EXPECT_EQ(first_rows(one), 1u);

  // Each line reads workspace, source, ok flag, row count, reason and approving screen. The counts
  // are the rows returned after the cut, 10, 30, 5, 7 and 1, in the order of the runs.
  EXPECT_EQ(history_of(stmt),
            (std::vector<std::string>{"personal ui 1 10 NULL NULL", "personal ui 1 30 NULL NULL",
                                      "personal ui 1 5 NULL NULL", "personal agent 1 7 NULL NULL",
                                      "personal mcp 1 1 NULL NULL"}));
}

TEST_F(GateTest, AProtectedWriteRunsOnlyWithItsTokenAndTheTypedName) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  set_confirm_writes_in_test(false); // a protected environment asks all the same
  new_env("prod", true);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres",
          "DROP TABLE IF EXISTS gate_protected; CREATE TABLE gate_protected (n int)");
  // pg_sleep gives one row, so exactly one row is inserted, and it holds the statement open for
  // half a second. The workspace switch further down needs that window.
  const std::string stmt = "INSERT INTO gate_protected SELECT 1 FROM pg_sleep(0.5)";

  auto first = run(id, stmt);
  std::string token = token_of(first);
  // A reference into `first`, which is why that answer is kept in a named variable while its data
  // is checked.
  const json::value& data = *first.error().data;
  EXPECT_EQ(first.error().message, "This write needs confirmation");
  EXPECT_EQ(data.at("protected"), true);
  EXPECT_EQ(data.at("envName"), "prod");
  EXPECT_EQ(data.at("statement").as_string(), stmt);
  EXPECT_EQ(to_json_text(data.at("statements")), R"([{"text":")" + stmt + R"(","write":true}])");

  // The typed name is compared with its case: "Prod" does not confirm prod, even with a valid
  // token.
  EXPECT_EQ(error_text(run(id, stmt, confirm_param(token, "Prod"))),
            "bad_request: Type the environment name prod to confirm");
  // The refused token is used up; the next repeat is asked again.
  token = token_of(run(id, stmt, confirm_param(token, "prod")));
  {
    // Moves the expiry one second into the past instead of waiting for it. at() throws if the
    // token was never registered, and the lock is released before the next run has to look the
    // token up.
    std::lock_guard lock(core->confirmations.mutex);
    core->confirmations.by_token.at(token)->expires =
        std::chrono::steady_clock::now() - std::chrono::seconds(1);
  }
  // The name is right but the token has expired. That is not an error of its own: the caller is
  // asked again and gets a fresh token.
  token = token_of(run(id, stmt, confirm_param(token, "prod")));

  // The desktop switches to another workspace while the write runs: its row stays Personal's.
  auto running = start("run", R"({"connId":")" + id + R"(","stmt":")" + stmt + R"(",)" +
                                  confirm_param(token, " prod ") + "}");
  // 150 ms lies well inside the statement's 500 ms, so add_team happens while the write is still
  // running. With a statement shorter than this wait, the switch would come after the write and
  // the workspace check below would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  add_team();
  auto written = running.get();
  ASSERT_TRUE(written) << error_text(written);
  // The name was sent as " prod " with a space on either side and still confirmed the write, so
  // surrounding spaces don't count.
  EXPECT_EQ(written->at("account"), "write");
  EXPECT_EQ(written->at("results").at(0).at("affected"), 1);
  // One row for five calls: neither the three requests for confirmation nor the mistyped name left
  // a row. Only the write that ran did.
  EXPECT_EQ(history_of(stmt), std::vector<std::string>{"personal ui 1 1 NULL NULL"});
}

TEST_F(GateTest, UnprotectedWritesAskOnlyWhileConfirmWritesInTestIsOn) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres", "DROP TABLE IF EXISTS gate_test_env; CREATE TABLE gate_test_env (n int)");
  const std::string stmt = "INSERT INTO gate_test_env VALUES (1)";

  auto asked = run(id, stmt);
  std::string token = token_of(asked);
  EXPECT_EQ(asked.error().data->at("protected"), false);
  // Outside a protected environment the token alone confirms; no environment name has to be typed.
  auto confirmed = run(id, stmt, R"("confirm":{"token":")" + token + R"("})");
  ASSERT_TRUE(confirmed) << error_text(confirmed);

  // With the preference off and the environment unprotected, run_write skips the confirmation and
  // goes straight to the write account.
  set_confirm_writes_in_test(false);
  auto direct = run(id, stmt);
  ASSERT_TRUE(direct) << error_text(direct);
  EXPECT_EQ(direct->at("account"), "write");
  // Two rows, for the confirmed and the direct write. The first call, which was only asked to
  // confirm, left none.
  EXPECT_EQ(history_of(stmt),
            (std::vector<std::string>{"personal ui 1 1 NULL NULL", "personal ui 1 1 NULL NULL"}));
}

TEST_F(GateTest, OriginsThatMayNotWriteAreRefusedBeforeAnythingRuns) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres", "DROP TABLE IF EXISTS gate_origins; CREATE TABLE gate_origins (n int)");
  const std::string stmt = "INSERT INTO gate_origins VALUES (1)";
  // The environment's name and the connection's name, here dev and pg, are filled into the
  // refusal.
  const std::string read_only = "read_only: You have read-only access in dev: writes aren't "
                                "allowed (pg's share or your role)";
  struct Case {
    RunOrigin origin;
    std::string answer;
  };
  // The order matters, because the history rows are compared in the same order. The first case has
  // auto-approval as well as read-only access: the access check in run_write comes before the
  // switch on the source, so auto-approval can't lift it.
  const std::vector<Case> cases = {
      {origin_of(RunSource::mcp, true, true), read_only},
      // The access check comes before the agent's refusal.
      {origin_of(RunSource::agent, true), read_only},
      {origin_of(RunSource::agent), "forbidden: The built-in Agent can't run writes: hand the "
                                    "statement to the user with propose_query"},
      // Nobody answers this one's approval within its (shortened) wait.
      {origin_of(RunSource::mcp), "approval_expired: Nobody approved this write within 10 "
                                  "minutes: the request expired and nothing was written. Ask "
                                  "again if it's still needed."},
      {origin_of(RunSource::mcp, false, true), "ok"},
  };
  // Must be set before the loop, or the fourth case would sit out the full wait. The answer still
  // speaks of 10 minutes because that text is fixed and not derived from the wait.
  core->approvals.set_approval_wait(std::chrono::milliseconds(1));
  for (const auto& c : cases) {
    auto answer = run_as(c.origin, id, stmt);
    EXPECT_EQ(answer ? "ok" : error_text(answer), c.answer);
  }
  // The same kind of read-only origin that was refused a write can still read.
  auto read = run_as(origin_of(RunSource::mcp, true), id, "SELECT count(*) FROM gate_origins");
  EXPECT_TRUE(read) << error_text(read);
  // One row per case, refused or not. Only the auto-approved write has the ok flag and a row
  // count; the SELECT has a different text and so isn't listed here.
  EXPECT_EQ(history_of(stmt),
            (std::vector<std::string>{"personal mcp 0 NULL Read-only access NULL",
                                      "personal agent 0 NULL Read-only access NULL",
                                      "personal agent 0 NULL The Agent can't write directly NULL",
                                      "personal mcp 0 NULL Approval expired NULL",
                                      "personal mcp 1 1 NULL NULL"}));
}

TEST_F(GateTest, ASoftReadOnlyShareReadsButNeverWritesAndIsAudited) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  std::string own = postgres_conn(*server);
  // The table is made through the personal connection, since the team's connection refuses writes.
  // Both reach the same database, as the read below finds this row.
  run_sql(own, "postgres",
          "DROP TABLE IF EXISTS gate_team; CREATE TABLE gate_team AS SELECT 7 AS n");
  add_team();
  std::string id = team_postgres_conn(*server);

  const std::string write = "UPDATE gate_team SET n = 2";
  EXPECT_EQ(error_text(run(id, write)), "read_only: You have read-only access in prod: writes "
                                        "aren't allowed (orders's share or your role)");
  // Asking for n = 7 also proves that the refused UPDATE changed nothing: had it run, n would be 2
  // and no row would match.
  auto read = run(id, "SELECT n FROM gate_team WHERE n = 7");
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(first_rows(read), 1u);
  EXPECT_EQ(history_of(write), std::vector<std::string>{"team1 ui 0 NULL Read-only access NULL"});

  // Epoch 2 is the one the audit entries name as "teamEpoch", so this is the key their statements
  // must open under.
  auto key = load_env_key(core->store, core->vault_key.bytes(), "team1", "", "team", 2);
  ASSERT_TRUE(key.has_value());
  // Only the second column, the entry's JSON, is read. Ordering by rowid keeps the entries in the
  // order they were added: first the refused write, then the read.
  auto outbox = core->store
                    .query("SELECT ws, data FROM audit_outbox ORDER BY rowid",
                           [](const sqlite::Statement& row) { return row.column_text(1); })
                    .value();
  ASSERT_EQ(outbox.size(), 2u);
  std::vector<std::string> entries;
  std::vector<std::string> details;
  for (const std::string& text : outbox) {
    json::object entry = json::parse(text).as_object();
    std::string audit_id(entry.at("id").as_string());
    std::string sealed(entry.at("stmtSealed").as_string());
    // The sealed text is base64 without padding.
    EXPECT_EQ(sealed.find('='), std::string::npos);
    auto opened = open_sealed_b64(key->view(), sealed, audit_seal_context(audit_id));
    ASSERT_TRUE(opened.has_value());
    details.emplace_back(opened->begin(), opened->end());
    // The context carries the audit entry's id, so the same key fails under another id. A sealed
    // statement can't be moved to a different entry.
    EXPECT_FALSE(open_sealed_b64(key->view(), sealed, audit_seal_context("another")));
    // Id, time and sealed text differ from run to run, so fixed letters take their place and the
    // whole JSON text, key order included, can be compared. Their real values were copied out
    // above, before this overwrites them.
    entry["id"] = "I";
    entry["at"] = "A";
    entry["stmtSealed"] = "S";
    entries.push_back(to_json_text(entry));
  }
  const std::string head = R"({"id":"I","at":"A","envId":"prod","envName":"prod","connId":")" + id +
                           R"(","connName":null,"source":"ui",)";
  // The clear part tells that a write was rejected and a read returned one row, but leaves
  // "connName" and "reason" null. Those two are found only in the sealed part.
  EXPECT_EQ(entries, (std::vector<std::string>{
                         head + R"("result":"rejected","reason":null,"rows":null,"kind":"write",)"
                                R"("stmtSealed":"S","teamEpoch":2})",
                         head + R"("result":"ok","reason":null,"rows":1,"kind":"read",)"
                                R"("stmtSealed":"S","teamEpoch":2})"}));
  // The literals are replaced before sealing: `n = 2` and `n = 7` both become `n = ?`. Even a
  // holder of the team key sees the shape of the statement and not its values.
  EXPECT_EQ(details,
            (std::vector<std::string>{
                R"({"s":"UPDATE gate_team SET n = ?","c":"orders","r":"Read-only access"})",
                R"({"s":"SELECT n FROM gate_team WHERE n = ?","c":"orders","r":null})"}));
}

// While a removed member still holds the newest team key, an audit entry is sealed under no key
// of the team: it waits for the removal's new one.
TEST_F(GateTest, AnAuditEntryWaitsWhileARemovedMemberHoldsTheTeamKey) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  add_team();
  std::string id = team_postgres_conn(*server);
  // Records the removal of member m2 as pending at epoch 2, the same epoch as the team key loaded
  // below. This is what makes the entry wait.
  ASSERT_TRUE(kv_set_value(core->store, "removal:team1",
                           json::object{{"members", json::array{"m2"}}, {"teamEpoch", 2}}));

  // The read itself is not held up by the pending removal; only the sealing of its audit entry
  // changes.
  ASSERT_TRUE(run(id, "SELECT 1"));
  auto outbox = core->store
                    .query("SELECT data FROM audit_outbox",
                           [](const sqlite::Statement& row) { return row.column_text(0); })
                    .value();
  ASSERT_EQ(outbox.size(), 1u);
  const json::object entry = json::parse(outbox[0]).as_object();
  // The entry carries "waitSealed" in place of "stmtSealed", so a waiting entry can be told from a
  // finished one by its keys.
  EXPECT_FALSE(entry.contains("stmtSealed"));
  const std::string audit_id(entry.at("id").as_string());
  const std::string waiting(entry.at("waitSealed").as_string());
  auto team_key = load_env_key(core->store, core->vault_key.bytes(), "team1", "", "team", 2);
  // Both contexts are tried with the team key, so that the failure comes from the key and not from
  // a context that doesn't match.
  for (const std::string& context : {audit_seal_context(audit_id), audit_wait_context(audit_id)}) {
    EXPECT_FALSE(open_sealed_b64(team_key->view(), waiting, context));
  }
  // The local vault key does open it under the wait context, which shows that the text is intact
  // and that the refusals above were due to the key.
  EXPECT_TRUE(open_sealed_b64(core->vault_key.bytes(), waiting, audit_wait_context(audit_id)));
}

TEST_F(GateTest, AiPoliciesKeepTheAgentAndMcpFromData) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  // The third argument is the environment's AI policy. postgres_conn takes no environment and
  // saves into the one created last, so each connection has to be made right after its own
  // environment.
  new_env("structure", false, "schema");
  std::string schema_only = postgres_conn(*server);
  new_env("private", false, "off");
  std::string off = postgres_conn(*server);
  const std::string stmt = "SELECT 1";

  EXPECT_EQ(error_text(run_as(origin_of(RunSource::agent), schema_only, stmt)),
            "forbidden: The AI policy of structure is Schema only: AI tools (the Agent, MCP, "
            "lanx) can read structure, not data");
  // To an AI caller a connection in an environment whose policy is off does not exist.
  EXPECT_EQ(error_text(run_as(origin_of(RunSource::mcp), off, stmt)),
            "not_found: Connection not found");
  // The policies bind AI callers only: the same statement runs from the editor on both
  // connections.
  EXPECT_TRUE(run(off, stmt));
  EXPECT_TRUE(run(schema_only, stmt));
  // The refusal by policy leaves a row with its message as the reason. The connection reported as
  // not found leaves none, so three rows stand for four calls.
  EXPECT_EQ(history_of(stmt),
            (std::vector<std::string>{
                "personal agent 0 NULL The AI policy of structure is Schema only: AI tools (the "
                "Agent, MCP, lanx) can read structure, not data NULL",
                "personal ui 1 1 NULL NULL", "personal ui 1 1 NULL NULL"}));
}

// A row that cannot be saved changes no answer: a committed write is answered as committed, a
// refusal keeps its own code.
TEST_F(GateTest, AHistoryRowThatCannotBeWrittenLeavesTheAnswerAlone) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  set_language_english(true);
  // Otherwise the INSERT below would be answered with needs_confirm and never reach the point
  // where its history row fails.
  set_confirm_writes_in_test(false);
  new_env("dev", false);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres",
          "DROP TABLE IF EXISTS gate_unrecorded; CREATE TABLE gate_unrecorded (n int)");
  // From here on each insert into the history table aborts with this message, while the rest of
  // the local store keeps working.
  ASSERT_TRUE(core->store.execute("CREATE TRIGGER history_full BEFORE INSERT ON history "
                                  "BEGIN SELECT RAISE(ABORT, 'history is full'); END"));
  auto read = run(id, "SELECT 1 AS one");
  ASSERT_TRUE(read.has_value()) << error_text(read);
  EXPECT_EQ(to_json_text(read->at("results").at(0).at("rows")), "[[1]]");
  auto written = run(id, "INSERT INTO gate_unrecorded VALUES (1), (2)");
  ASSERT_TRUE(written.has_value()) << error_text(written);
  // Both rows count as affected although the run could not be recorded. Reporting an error here
  // would invite the caller to repeat a write that is already committed.
  EXPECT_EQ(written->at("results").at(0).at("affected"), 2);
  EXPECT_EQ(written->at("account"), "write");
  EXPECT_EQ(error_text(run_as(origin_of(RunSource::agent), id, "DELETE FROM gate_unrecorded")),
            "forbidden: The built-in Agent can't run writes: hand the statement to the user with "
            "propose_query");
  const std::string missing = error_text(run(id, "SELECT * FROM gate_nowhere"));
  // Only the code is compared, since the rest of the message comes from the server. A failure of
  // the local store would have shown a different code.
  EXPECT_TRUE(missing.starts_with("query: ")) << missing;
  // The rows are written off the runs' path: they meet the trigger before it goes.
  write_store_backlog(*core);
  ASSERT_TRUE(core->store.execute("DROP TRIGGER history_full"));
  // The write was answered as done, yet it has no row, even now that the trigger is gone: the
  // failed insert is not made up for later.
  EXPECT_TRUE(history_of("INSERT INTO gate_unrecorded VALUES (1), (2)").empty());
}

TEST_F(GateTest, ApprovalOutcomesAreRecordedAndAnsweredApart) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres", "DROP TABLE IF EXISTS gate_approved; CREATE TABLE gate_approved (n int)");
  // The context is put together by hand because act_on_approval is called directly, without
  // await_write_approval. That way each outcome can be chosen instead of waited for.
  RunContext run;
  run.scope.workspace = "personal";
  run.origin = origin_of(RunSource::mcp);
  run.conn_id = id;
  run.statement = "INSERT INTO gate_approved VALUES (1)";
  auto target = resolve_tool_connection(*core, run.scope, run.origin, id, Access::write);
  ASSERT_TRUE(target.has_value()) << target.error().message;
  run.env = target->env;
  run.conn_name = target->conn_name;
  run.started = std::chrono::steady_clock::now();
  // Runs the coroutine on the pool and blocks until it ends. The context is copied into the
  // coroutine, so the same `run` serves for outcome after outcome even though act_on_approval
  // moves its own copy on.
  auto act = [&](const RunContext& context, ApprovalOutcome outcome) -> RpcResult {
    auto answer =
        boost::asio::co_spawn(pool, act_on_approval(core, context, 100, std::move(outcome)),
                              boost::asio::use_future)
            .get();
    if (!answer) {
      return std::unexpected(answer.error());
    }
    return gate_answer_json(std::move(*answer));
  };
  const ScreenRef tablet{"s1", "iPad", "ios"};
  EXPECT_EQ(error_text(act(run, {ApprovalState::denied, std::nullopt})),
            "cancelled: The user denied this write in Lanternix");
  EXPECT_EQ(error_text(act(run, {ApprovalState::expired, std::nullopt})),
            "approval_expired: Nobody approved this write within 10 minutes: the request expired "
            "and nothing was written. Ask again if it's still needed.");
  EXPECT_EQ(error_text(act(run, {ApprovalState::cancelled, std::nullopt})),
            "cancelled: The approval for this write was cancelled");
  // Stands for a permission lost during the wait: the approval says allowed, but resolving the
  // connection for writing again fails on the read-only origin.
  RunContext lost = run;
  lost.origin.read_only = true;
  EXPECT_EQ(error_text(act(lost, {ApprovalState::allowed, tablet})),
            "read_only: Your permissions changed while waiting for approval; the write was "
            "cancelled");
  auto allowed = act(run, {ApprovalState::allowed, tablet});
  ASSERT_TRUE(allowed) << error_text(allowed);
  EXPECT_EQ(allowed->at("account"), "write");
  const std::string on_tablet = R"({"id":"s1","name":"iPad","platform":"ios"})";
  // The first three rows name no screen, since those outcomes are refused before the approving
  // screen is stored. The fourth names the tablet although nothing was written, because the screen
  // is stored before the permissions are checked again.
  EXPECT_EQ(history_of(run.statement),
            (std::vector<std::string>{"personal mcp 0 NULL Approval denied NULL",
                                      "personal mcp 0 NULL Approval expired NULL",
                                      "personal mcp 0 NULL Approval cancelled NULL",
                                      "personal mcp 0 NULL Permissions changed " + on_tablet,
                                      "personal mcp 1 1 NULL " + on_tablet}));
}

TEST_F(GateTest, EngineErrorsAreRecordedAndPoolErrorsAreNot) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  std::string id = postgres_conn(*server);
  // The connection works and the server itself rejects the statement, so this counts as a run that
  // failed and its message is recorded as the reason.
  const std::string missing = "SELECT * FROM gate_no_such_table";
  auto failed = run(id, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "query");
  EXPECT_EQ(history_of(missing),
            std::vector<std::string>{"personal ui 0 NULL " + failed.error().message + " NULL"});

  // The host and port are meant to accept no connection, so the failure comes before any engine
  // gets the statement.
  std::string dead = save_conn(R"("name":"dead","kind":"postgres","host":"127.0.0.1","port":1,)"
                               R"("writeUser":"x")",
                               R"("writePassword":"y")");
  const std::string stmt = "SELECT 2";
  auto unreachable = run(dead, stmt);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "connect");
  // A statement that never reached a server leaves no history row; the caller still learns of it
  // from the "connect" code.
  EXPECT_TRUE(history_of(stmt).empty());
  EXPECT_EQ(error_text(run("nope", stmt)), "not_found: Connection not found");
}

} // namespace
