// Writes of MCP clients waiting for a person's approval, against a real PostgreSQL server: the
// approval a write announces, the answers from the window and from tablets (with their signed
// decisions), the expiry, a dropped run, and what each leaves in history and in the database.
#include "base/async/task.hpp"
#include "core/gate/approvals.hpp"
#include "core/tests/gate_fixture.hpp"
#include "testing/harness/required.hpp"

#include <boost/json/parse.hpp>
#include <functional>
#include <future>
#include <set>
#include <thread>

using namespace lanternix::core;
using lanternix::base::to_json_text;
using test::error_text;
using test::json_quoted;
namespace json = boost::json;

namespace {

// Adds 1 to each row, so one run over the rows 1, 2, 3 takes their sum from 6 to 9. The hash below
// must change with any edit of this text, even a blank.
const std::string update = "UPDATE approval_rows SET n = n + 1";
// SHA-256 of `update`'s UTF-8 bytes.
const std::string update_hash = "d6d7e6ecdb441badb29c3b83c8df45945b6620953ca7ac7bd3c0f7e65904b519";
const ScreenContext tablet{"s1", "iPad", std::nullopt};

// Answers a tablet's token with a fixed decision, as the remote-access verifier would after
// checking the device key.
class FixedVerifier final : public DecisionVerifier {
public:
  FixedVerifier(std::string decision, json::value extra)
      : decision_(std::move(decision)), extra_(std::move(extra)) {}
  std::expected<VerifiedDecision, std::string> verify_decision(const ScreenContext& screen,
                                                               std::string_view token,
                                                               std::string_view kind,
                                                               std::string_view id) const override {
    // The id is only checked for being present, not compared. The decision and the extra come back
    // as the test fixed them, so it is the approval code that has to notice when they do not match
    // the approval.
    if (screen != tablet || token != "signed" || kind != "lanternix.approval" || id.empty()) {
      return std::unexpected(std::string("malformed"));
    }
    return VerifiedDecision{decision_, extra_};
  }

private:
  std::string decision_;
  json::value extra_;
};

// The object without the named members, the others in their order.
json::object without(const json::object& object, std::initializer_list<std::string_view> names) {
  json::object kept;
  for (const auto& member : object) {
    // A linear search is enough for the few names given; members are appended in their old order,
    // which matters because the tests compare the resulting text exactly.
    if (std::find(names.begin(), names.end(), member.key()) == names.end()) {
      kept[member.key()] = member.value();
    }
  }
  return kept;
}

// Gives each test a fresh table of three rows, an unprotected environment and a connection in it.
// A write runs on the fixture's pool and waits there for its approval, while the test's own thread
// polls for that approval and answers it by request. The run's future, the `approval.resolved`
// events, the history rows and the table's sum then show how it ended.
struct ApprovalTest : test::GateFixture {
  void SetUp() override {
    server = test::postgres();
    // Checked before `server` is dereferenced for the connection below.
    LANTERNIX_REQUIRE_PROGRAM(server != nullptr, "the database server cannot run here");
    // The tests compare messages word for word in English, so the language is fixed first.
    set_language_english(true);
    // A new connection belongs to the environment made last, so this has to come before
    // `postgres_conn`.
    new_env("dev", false);
    conn = postgres_conn(*server);
    run_sql(conn, "postgres",
            "DROP TABLE IF EXISTS approval_rows; "
            "CREATE TABLE approval_rows AS SELECT g AS n FROM generate_series(1, 3) g");
  }

  // `auto_approve_writes` stays false, so a write under this origin waits for a person. The
  // token's id and the label reappear in the approval's notice as its token.
  static RunOrigin mcp_writer() {
    RunOrigin origin;
    origin.source = RunSource::mcp;
    origin.label = "claude-desktop";
    origin.token_id = "tok1";
    return origin;
  }

  // Returns at once with the run still going on the pool, so the test can answer the approval from
  // its own thread. Without `conn_id` the fixture's connection is used.
  std::future<RpcResult> start_write(const std::string& stmt, std::optional<std::string> db = {},
                                     std::optional<std::string> conn_id = {}) {
    StatementRequest request;
    request.scope.workspace = "personal";
    request.origin = mcp_writer();
    request.conn_id = conn_id.value_or(conn);
    request.statement = stmt;
    request.db = std::move(db);
    return boost::asio::co_spawn(pool, run_statement(core, std::move(request)),
                                 boost::asio::use_future);
  }

  // Waits until `count` approvals are pending, and answers them oldest first.
  json::array pending(std::size_t count = 1) {
    // 500 tries 10 ms apart give an approval about 5 seconds to appear. The list may hold more
    // than `count` entries, since a longer one is accepted too.
    for (int tries = 0; tries < 500; ++tries) {
      auto listed = call_raw("approval.pending");
      if (listed && listed->as_array().size() >= count) {
        return listed->as_array();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no approval came";
    return {};
  }

  // Takes the oldest when several are pending. After a timeout it answers an empty id instead of
  // indexing an empty list, so the test goes on to fail at its own checks.
  std::string pending_id() {
    json::array list = pending();
    return list.empty() ? std::string() : std::string(list.at(0).at("id").as_string());
  }

  // `members` is raw JSON text placed right after the id, so it must be empty or begin with a
  // comma.
  std::string respond(const std::string& id, const std::string& members) {
    return call("approval.respond", R"({"id":)" + json_quoted(id) + members + "}");
  }

  // Without `screen` the answer comes from this computer; with one it comes from that tablet and
  // needs a signature. `members` is joined in as in `respond`, but the choice is a `decision` word
  // here, not a boolean `allow`.
  std::string answer(const std::string& id, const std::string& members,
                     std::optional<ScreenContext> screen = std::nullopt) {
    return call("approval.answer", R"({"id":)" + json_quoted(id) + members + "}",
                std::move(screen));
  }

  // Reads through the gate as the MCP client, so it works only while the environment's AI policy
  // lets data be read. A failed read gives -1, which no sum of these rows can be.
  int table_sum() {
    auto read = run("SELECT sum(n)::int FROM approval_rows");
    return read
               ? static_cast<int>(read->at("results").at(0).at("rows").at(0).at(0).to_number<int>())
               : -1;
  }

  RpcResult run(const std::string& stmt) {
    RunOrigin reader = mcp_writer();
    return run_as(reader, conn, stmt);
  }

  // Each seen line is the event's name, a space and its JSON, so the text after the first space is
  // parsed. The id differs from run to run and is removed. Events pile up over a test, which is
  // why callers with several writes look at the last one.
  std::vector<std::string> resolved_events() {
    std::vector<std::string> resolved;
    for (const auto& line : sink->seen()) {
      if (line.starts_with("approval.resolved ")) {
        const json::object event = json::parse(line.substr(line.find(' ') + 1)).as_object();
        resolved.push_back(to_json_text(without(event, {"id"})));
      }
    }
    return resolved;
  }

  lanternix::testing::PostgresServer* server = nullptr;
  std::string conn;
};

// Follows one write from its notice through the window's allowance to the events, the table and
// the history. The notice is compared as exact text, so its member order is tested too.
TEST_F(ApprovalTest, AWriteWaitsForTheWindowsAllowanceThenRuns) {
  auto write = start_write(update);
  json::array listed = pending();
  ASSERT_EQ(listed.size(), 1u);
  const json::object& full = listed.at(0).as_object();
  const std::string id(full.at("id").as_string());
  // Ids, times and the environment vary from run to run and would break the comparison of the
  // text; the ids and the signed deadline are checked on their own.
  json::object notice = without(full, {"id", "createdAt", "expiresAt", "at", "environment"});
  const json::object& sign = full.at("sign").as_object();
  EXPECT_EQ(sign.at("id"), json::value(id));
  const json::object& extra = sign.at("extra").as_object();
  EXPECT_EQ(extra.at("env"), json::value(env_id));
  // Assigning to a key that exists keeps its position, so the reduced `sign` stays where the
  // notice had it.
  notice["sign"] =
      json::object{{"kind", sign.at("kind")}, {"extra", without(extra, {"env", "expiresAt"})}};
  EXPECT_EQ(
      to_json_text(notice),
      R"({"source":"mcp","token":{"id":"tok1","name":"claude-desktop"},"connName":"pg",)"
      R"("db":null,"statement":")" +
          update +
          R"(","estimate":3,"protected":false,"state":"pending","answeredBy":null,)"
          R"("workspace":{"id":"personal","name":"This computer","kind":"personal"},)"
          R"("tokenName":"claude-desktop","envName":"dev","sign":{"kind":"lanternix.approval",)"
          R"("extra":{"sqlHash":")" +
          update_hash + R"("}}})");
  // The deadline a tablet signs must be the one the notice shows.
  EXPECT_EQ(listed.at(0).at("expiresAt"), listed.at(0).at("sign").at("extra").at("expiresAt"));
  const auto names = sink->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "approval"), 1);
  // A timeout is the wanted outcome: the write is still held back while nobody has answered.
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  EXPECT_EQ(respond(id, R"(,"allow":true)"), R"({"result":{}})");
  auto written = write.get();
  ASSERT_TRUE(written) << error_text(written);
  EXPECT_EQ(written->at("account"), "write");
  EXPECT_EQ(written->at("results").at(0).at("affected"), 3);
  // 1 + 2 + 3 = 6 before the write, and one more for each of the three rows makes 9.
  EXPECT_EQ(table_sum(), 9);
  EXPECT_EQ(resolved_events(),
            std::vector<std::string>{
                R"({"allowed":true,"state":"allowed","answeredBy":{"kind":"local"}})"});
  EXPECT_EQ(call("approval.pending"), R"({"result":[]})");
  // An approval can be used once: the second allowance finds it closed and does not run the write
  // again.
  EXPECT_EQ(respond(id, R"(,"allow":true)"),
            R"({"error":{"code":"not_found","message":"This approval is already closed"}})");
  // The row reads workspace, source, whether it ran, rows, reason and approving screen, with NULL
  // where there is none.
  EXPECT_EQ(history_of(update), std::vector<std::string>{"personal mcp 1 3 NULL NULL"});
}

// Puts the same write through each case in turn on one table. Every case checks the reply to
// whoever answered, the error the writer gets and the resolved event; the table and the history
// are checked once at the end, over all four runs.
TEST_F(ApprovalTest, EveryOtherEndRefusesTheWriteAndLeavesTheTableAlone) {
  const std::string denied = "cancelled: The user denied this write in Lanternix";
  const std::string denied_here =
      R"({"allowed":false,"state":"denied","answeredBy":{"kind":"local"}})";
  // Long enough that the cases with an answer cannot expire first.
  const auto long_wait = std::chrono::milliseconds(60000);
  struct Case {
    std::string name;
    std::chrono::milliseconds wait;
    std::function<std::string(ApprovalTest&, const std::string& id)> answer;
    std::string reply; // a part of the answering request's reply
    std::string run_answer;
    std::string resolved;
  };
  // A text "true" is not the boolean true and counts as a denial, so an ill-typed allowance does
  // not release a write.
  const std::vector<Case> cases = {
      {"deny in the window", long_wait,
       [](auto& t, auto& id) { return t.respond(id, R"(,"allow":false)"); }, R"({"result":{}})",
       denied, denied_here},
      {"allow given as text", long_wait,
       [](auto& t, auto& id) { return t.respond(id, R"(,"allow":"true")"); }, R"({"result":{}})",
       denied, denied_here},
      {"deny answered on this computer", long_wait,
       [](auto& t, auto& id) { return t.answer(id, R"(,"decision":"deny")"); },
       R"("state":"denied","answeredBy":{"kind":"local"})", denied, denied_here},
      {"nobody answers", std::chrono::milliseconds(200), [](auto&, auto&) { return std::string(); },
       "",
       "approval_expired: Nobody approved this write within 10 minutes: the request expired and "
       "nothing was written. Ask again if it's still needed.",
       R"({"allowed":false,"state":"expired","answeredBy":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the write starts, so that its approval takes this wait. Even the 200 ms of the
    // expiring case leave `pending_id`, which polls every 10 ms, time to see the approval.
    core->approvals.set_approval_wait(c.wait);
    auto write = start_write(update);
    const std::string id = pending_id();
    const std::string reply = c.answer(*this, id);
    // A part is enough because `approval.answer` replies with more than the state. The empty text
    // of the unanswered case is found in any reply.
    EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    // `get` blocks until the run is over, so the events are read only after this case has ended.
    EXPECT_EQ(error_text(write.get()), c.run_answer);
    EXPECT_EQ(resolved_events().back(), c.resolved);
  }
  // Still 1 + 2 + 3, so none of the four writes reached the table.
  EXPECT_EQ(table_sum(), 6);
  EXPECT_EQ(history_of(update), (std::vector<std::string>{
                                    "personal mcp 0 NULL Approval denied NULL",
                                    "personal mcp 0 NULL Approval denied NULL",
                                    "personal mcp 0 NULL Approval denied NULL",
                                    "personal mcp 0 NULL Approval expired NULL",
                                }));
}

// Keeps one write pending through a series of refused answers and then allows it with a matching
// signature. A refusal must not use up the approval, or the later cases and the final allowance
// would have nothing to answer.
TEST_F(ApprovalTest, ATabletAnswerCountsOnlyWithItsSignedDecisionForThisApproval) {
  auto write = start_write(update);
  json::object notice = pending().at(0).as_object();
  const std::string id(notice.at("id").as_string());
  // Copied from the notice itself, so that a verifier returning it unchanged matches the approval
  // exactly.
  const json::object extra = notice.at("sign").at("extra").as_object();
  // Works on a copy, so `extra` stays intact for the last answer. A name the object lacks is
  // added, which is how the case with `connId` signs one member too many.
  auto changed = [&](const char* member, json::value value) {
    json::object other = extra;
    other[member] = std::move(value);
    return other;
  };
  const std::string pending_state = R"("state":"pending")";
  struct Case {
    std::string name;
    std::shared_ptr<DecisionVerifier> verifier;
    std::string members;
    std::string reply;
  };
  auto bad = [](const std::string& reason) {
    return R"({"error":{"code":"bad_signature","message":"The tablet's signature didn't verify: )"
           R"(the answer was not accepted","data":{"reason":")" +
           reason + R"("}}})";
  };
  // The order matters: the `remote_off` case needs a core without a verifier, so it must stand
  // before the first case that installs one.
  const std::vector<Case> cases = {
      {"no signature", nullptr, R"(,"decision":"allow")",
       R"({"error":{"code":"signature_required","message":"An answer from a tablet must be )"
       R"(signed by its device key"}})"},
      {"empty signature", nullptr, R"(,"decision":"allow","signature":"")",
       R"({"error":{"code":"signature_required","message":"An answer from a tablet must be )"
       R"(signed by its device key"}})"},
      {"remote access never started", nullptr, R"(,"decision":"allow","signature":"signed")",
       bad("remote_off")},
      {"signed deny, answered allow", std::make_shared<FixedVerifier>("deny", extra),
       R"(,"decision":"allow","signature":"signed")", bad("wrong_decision")},
      {"another statement",
       std::make_shared<FixedVerifier>("allow",
                                       changed("sqlHash", json::value(std::string(64, '0')))),
       R"(,"decision":"allow","signature":"signed")", bad("wrong_extra")},
      {"another environment", std::make_shared<FixedVerifier>("allow", changed("env", "e2")),
       R"(,"decision":"allow","signature":"signed")", bad("wrong_extra")},
      {"another deadline",
       std::make_shared<FixedVerifier>("allow", changed("expiresAt", "2099-01-01T00:00:00Z")),
       R"(,"decision":"allow","signature":"signed")", bad("wrong_extra")},
      {"a member more than the approval's",
       std::make_shared<FixedVerifier>("allow", changed("connId", "c2")),
       R"(,"decision":"allow","signature":"signed")", bad("wrong_extra")},
      {"no extra signed", std::make_shared<FixedVerifier>("allow", json::value(nullptr)),
       R"(,"decision":"allow","signature":"signed")", bad("wrong_extra")},
      {"unknown decision", nullptr, R"(,"decision":"maybe")",
       R"({"error":{"code":"bad_request","message":"invalid data: unknown variant `maybe`, )"
       R"(expected `allow` or `deny`"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a verifier leaves the one of an earlier case in place; the unknown decision
    // at the end is refused with such a verifier still installed.
    if (c.verifier) {
      core->approvals.install_verifier(c.verifier);
    }
    EXPECT_EQ(answer(id, c.members, tablet), c.reply);
    EXPECT_NE(call("approval.pending").find(pending_state), std::string::npos);
  }
  // `approval.respond` is for this computer alone, so a tablet cannot avoid signing by calling it.
  EXPECT_EQ(call("approval.respond", R"({"id":)" + json_quoted(id) + R"(,"allow":true})", tablet),
            R"({"error":{"code":"local_only","message":"Answers from a tablet must be signed"}})");

  // Replaces the verifier of the earlier cases with one whose decision and extra both match.
  core->approvals.install_verifier(std::make_shared<FixedVerifier>("allow", extra));
  const std::string allowed = answer(id, R"(,"decision":"allow","signature":"signed")", tablet);
  EXPECT_NE(allowed.find(R"("state":"allowed","answeredBy":{"kind":"remote","screen":)"
                         R"({"id":"s1","name":"iPad"}})"),
            std::string::npos)
      << allowed;
  ASSERT_TRUE(write.get());
  // The approving tablet is recorded in the last column, which is NULL for an answer from the
  // window.
  EXPECT_EQ(history_of(update),
            std::vector<std::string>{R"(personal mcp 1 3 NULL {"id":"s1","name":"iPad"})"});
}

// Holds four writes at once that differ in database, connection or a single blank of text, and
// allows one of them. The other three must keep waiting until they are denied.
TEST_F(ApprovalTest, AnAnswerReleasesOnlyTheWriteItWasGivenFor) {
  // PostgreSQL refuses to drop or create a database inside a transaction block, and statements
  // sent together share one, so each is sent alone.
  run_sql(conn, "postgres", "DROP DATABASE IF EXISTS approval_other");
  run_sql(conn, "postgres", "CREATE DATABASE approval_other");
  run_sql(conn, "approval_other",
          "CREATE TABLE approval_rows AS SELECT g AS n FROM generate_series(1, 3) g");
  const std::string second_conn = postgres_conn(*server);
  auto first = start_write(update);
  // Waiting here makes the first write the oldest, so that index 0 of the later list is certain to
  // be its approval.
  pending(1);
  auto same_text_other_db = start_write(update, "approval_other");
  auto same_text_other_conn = start_write(update, std::nullopt, second_conn);
  // The trailing blank does not change what the SQL does but gives another hash, so this write has
  // an extra of its own.
  auto other_text = start_write(update + " ");
  json::array listed = pending(4);
  const std::string first_id(listed.at(0).at("id").as_string());
  // What each tablet would sign differs, the expiry aside: two of the writes share their text
  // and environment, so it is the approval's id that keeps their decisions apart.
  std::set<std::string> signed_targets;
  std::set<std::string> signed_extras;
  for (const auto& notice : listed) {
    json::object sign = notice.at("sign").as_object();
    sign["extra"] = without(sign.at("extra").as_object(), {"expiresAt"});
    signed_targets.insert(to_json_text(sign));
    signed_extras.insert(to_json_text(sign.at("extra")));
  }
  EXPECT_EQ(signed_targets.size(), 4u);
  // Three writes share their hash and environment, which makes one extra; the write with the
  // trailing blank makes the second.
  EXPECT_EQ(signed_extras.size(), 2u);

  EXPECT_EQ(respond(first_id, R"(,"allow":true)"), R"({"result":{}})");
  ASSERT_TRUE(first.get());
  EXPECT_EQ(pending().size(), 3u);
  for (auto* waiting : {&same_text_other_db, &same_text_other_conn, &other_text}) {
    // A released write would finish and make its future ready, so a timeout shows that it is still
    // held.
    EXPECT_EQ(waiting->wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  // Denied so that no run is left waiting on the pool and each future gets its result.
  for (const auto& notice : pending(3)) {
    respond(std::string(notice.at("id").as_string()), R"(,"allow":false)");
  }
  for (auto* waiting : {&same_text_other_db, &same_text_other_conn, &other_text}) {
    EXPECT_EQ(error_text(waiting->get()), "cancelled: The user denied this write in Lanternix");
  }
  // 9 is one update; a second write released into this table would have made it 12.
  EXPECT_EQ(table_sum(), 9);
}

// First allows a write in a protected environment by typing its name, then drops a waiting run
// whose client may otherwise write without asking. Both use the same table, so the sum and the
// history at the end show that only the first one wrote.
TEST_F(ApprovalTest, AProtectedAllowanceNeedsTheTypedNameAndADroppedRunCancels) {
  new_env("prod", true);
  const std::string prod = postgres_conn(*server);
  auto write = start_write(update, std::nullopt, prod);
  const std::string id = pending_id();
  const std::string typed_wrong =
      R"({"error":{"code":"bad_request","message":"Type the environment name prod to confirm"}})";
  // An allowance without the right name is refused but leaves the approval open, so the next try
  // can still succeed. Case counts, as "Prod" fails, while blanks around the name do not, as "
  // prod " passes.
  EXPECT_EQ(respond(id, R"(,"allow":true)"), typed_wrong);
  EXPECT_EQ(respond(id, R"(,"allow":true,"confirmText":"Prod")"), typed_wrong);
  EXPECT_EQ(respond(id, R"(,"allow":true,"confirmText":" prod ")"), R"({"result":{}})");
  ASSERT_TRUE(write.get());

  // An MCP client that may write without asking still asks in a protected environment; the
  // client going away while it waits cancels the approval.
  StatementRequest request;
  request.scope.workspace = "personal";
  request.origin = mcp_writer();
  request.origin.auto_approve_writes = true;
  request.conn_id = prod;
  request.statement = update;
  auto task =
      lanternix::base::spawn_task(pool.get_executor(), run_statement(core, std::move(request)));
  // Waits until the approval is listed, so that the abort hits a run that is waiting and not one
  // that has yet to ask.
  const std::string dropped = pending_id();
  task.abort_handle().abort();
  // The cancellation finishes on the pool after `abort` returns, so the list is polled for up to
  // about 5 seconds.
  for (int tries = 0; tries < 500 && call("approval.pending") != R"({"result":[]})"; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(call("approval.pending"), R"({"result":[]})");
  EXPECT_EQ(resolved_events().back(), R"({"allowed":false,"state":"cancelled","answeredBy":null})");
  // The right name does not help any more: an approval closed by a dropped run cannot be allowed
  // afterwards.
  EXPECT_EQ(respond(dropped, R"(,"allow":true,"confirmText":"prod")"),
            R"({"error":{"code":"not_found","message":"This approval is already closed"}})");
  EXPECT_EQ(table_sum(), 9);
  // The dropped run was never decided and leaves no history row; the one row belongs to the
  // allowed write.
  EXPECT_EQ(history_of(update), std::vector<std::string>{"personal mcp 1 3 NULL NULL"});
}

// Changes the environment's AI policy while the write waits. The policy that counts is the one in
// force after the allowance, so an approval given under the old policy does not carry the write
// through.
TEST_F(ApprovalTest, AnAllowanceAfterThePolicyTurnedToSchemaOnlyWritesNothing) {
  auto write = start_write(update);
  const std::string id = pending_id();
  ok("env.save", R"({"env":{"id":)" + json_quoted(env_id) +
                     R"(,"name":"dev","protected":false,"aiPolicy":"schema"}})");
  // The answer itself is accepted; the refusal reaches the writer as the run's error and the
  // history as its reason.
  EXPECT_EQ(respond(id, R"(,"allow":true)"), R"({"result":{}})");
  const std::string schema = "The AI policy of dev is Schema only: AI tools (the Agent, MCP, "
                             "lanx) can read structure, not data";
  EXPECT_EQ(error_text(write.get()), "forbidden: " + schema);
  EXPECT_EQ(history_of(update),
            std::vector<std::string>{"personal mcp 0 NULL " + schema + " NULL"});
  // The policy goes back to full before the sum is read, because `table_sum` reads as an MCP
  // client and would be refused under Schema only.
  ok("env.save", R"({"env":{"id":)" + json_quoted(env_id) +
                     R"(,"name":"dev","protected":false,"aiPolicy":"full"}})");
  EXPECT_EQ(table_sum(), 6);
}

} // namespace
