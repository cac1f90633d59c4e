// The audit log's two directions against the cloud stand-in: the outbox upload (passes of at
// most 200, one request per workspace, what is kept and what is dropped) and the log read back
// (the query string, sealed details opened or not, the text filter, the Admins' CSV export with
// its paging), and what an AI caller of audit_query may see of a page.
#include "base/json_text.hpp"
#include "core/gate/audit_log.hpp"
#include "core/gate/audit_upload.hpp"
#include "core/gate/history.hpp"
#include "core/mcp/tools/tools_detail.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/registry.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealing.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// Each test starts signed in as u1, with the team workspace w1 active, u1 an Admin in it and its
// team key held at epoch 2. Records go in through queue or the cloud's own log, and pass and the
// audit calls move them.
struct AuditFixture : AccountFixture {
  AuditFixture() {
    set_language_english(true);
    sign_in_as("u1");
    add_team("w1", true);
  }

  // Each call makes its workspace the active one, so a later add_team("w2", false) also moves the
  // next audit calls to w2. All workspaces added here share one team key. It is a void function
  // because the ASSERT macros return from it, which a constructor body does not allow.
  void add_team(const std::string& id, bool admin) {
    // Doubled braces print as single ones and the lone {} takes admin, which prints as the JSON
    // word true or false.
    const std::string document = fmt::format(
        R"({{"name":"Ops","me":{{"memberId":"m1","roleId":"admin","isAdmin":{},"email":"u1@x",)"
        R"("userId":"u1"}},"roles":[{{"id":"admin","name":"Admin","access":{{"prod":"write"}}}}],)"
        R"("members":[{{"id":"m1","email":"u1@x","roleId":"admin","status":"active"}}],)"
        R"("settings":{{"audit":true,"retentionDays":90,"maxRows":10000,"maxExport":100000}}}})",
        admin);
    ASSERT_TRUE(core->store.execute(
        "INSERT OR REPLACE INTO workspaces (id, team, data, version) VALUES (?, 1, ?, 4)", id,
        document));
    // Epoch 2 must match the default epoch of sealed_record, or the records it builds could not be
    // opened.
    ASSERT_TRUE(store_key(*core, id, "", "team", 2, team_key));
    ASSERT_TRUE(set_active_workspace(*core, std::nullopt, id));
    cloud->set_sync_document(id, json::object{{"version", 4}});
  }

  // The text goes into the outbox unchecked, so a test can queue a row that is not JSON.
  void queue(const std::string& workspace_id, const std::string& id, const std::string& data) {
    ASSERT_TRUE(core->store.execute("INSERT INTO audit_outbox (id, ws, data) VALUES (?, ?, ?)", id,
                                    workspace_id, data));
  }
  // Counts the rows of all workspaces together; value() throws if the query failed.
  std::size_t queued() {
    return core->store
        .query("SELECT id FROM audit_outbox", [](const sqlite::Statement& row) { return row.column_text(0); })
        .value()
        .size();
  }
  // Runs one upload pass on the pool and blocks until it ends, so the caller can look at the
  // outbox and the cloud's requests straight away. get() also rethrows what the pass threw.
  void pass() {
    boost::asio::co_spawn(pool, audit_upload_pass(core), boost::asio::use_future).get();
  }
  // The "records" of every audit POST so far, one list per request.
  std::vector<json::array> posted(const std::string& workspace_id) {
    // Requests the cloud refused are listed too: a 503 followed by a successful retry gives two
    // lists.
    std::vector<json::array> bodies;
    for (const auto& request : cloud->requests_of("POST /v1/workspaces/" + workspace_id + "/audit")) {
      bodies.push_back(request.json().at("records").as_array());
    }
    return bodies;
  }
  // The query strings of w1's log reads in the order they were made; reads of other workspaces are
  // not counted.
  std::vector<std::string> audit_gets() {
    std::vector<std::string> targets;
    for (const auto& request : cloud->requests_of("GET /v1/workspaces/w1/audit")) {
      // Without a '?' find gives npos, npos + 1 wraps to 0, and the whole target is returned.
      targets.push_back(request.target.substr(request.target.find('?') + 1));
    }
    return targets;
  }

  // A cloud record whose details are sealed with this computer's team key of epoch 2.
  json::object sealed_record(const std::string& id, const std::string& plaintext,
                             std::int64_t epoch = 2) {
    // The last character of the id becomes the day, so "r1" is dated 2026-01-01 and ids should end
    // in 1 to 9. The details are sealed in a context made from the same id. The epoch is only a
    // label: the seal is made with team_key whatever number is passed.
    return json::object{{"id", id},
                        {"at", "2026-01-0" + id.substr(id.size() - 1) + "T00:00:00.000Z"},
                        {"memberEmail", "u1@x"},
                        {"envName", "prod"},
                        {"envId", "prod"},
                        {"connName", "cloud-name"},
                        {"source", "ui"},
                        {"result", "ok"},
                        {"reason", "cloud reason"},
                        {"rows", 3},
                        {"kind", "read"},
                        {"stmtSealed", seal_b64(team_key.view(), plaintext, audit_seal_context(id))},
                        {"teamEpoch", epoch}};
  }

  // Members are initialised before the constructor's body runs, so the key exists by the time
  // add_team stores it.
  seal::SecretKey team_key = seal::SecretKey::random();
};

// 450 rows need three passes of 200, 200 and 50. The fourth finds an empty outbox and must send no
// request, which is why only three sizes are expected.
TEST_F(AuditFixture, TheQueueLeavesInPassesOfTwoHundred) {
  for (int i = 0; i < 450; ++i) {
    // The number is padded to three digits so that sorting by id gives the order of insertion;
    // unpadded, "a10" would come before "a2".
    queue("w1", fmt::format("a{:03}", i), fmt::format(R"({{"id":"a{:03}"}})", i));
  }
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    pass();
  }
  for (const auto& body : posted("w1")) {
    sizes.push_back(body.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(queued(), 0u);
  const auto log = cloud->audit_records("w1");
  ASSERT_EQ(log.size(), 450u);
  EXPECT_EQ(log.front().at("id"), "a000"); // oldest first
  EXPECT_EQ(log.back().at("id"), "a449");
}

TEST_F(AuditFixture, GroupsGoInWorkspaceOrderAndOnlyLastingRefusalsAreDropped) {
  // "w0" sorts first and the cloud does not know it (not_found); "w1" fails once with a 503.
  queue("w1", "b1", R"({"id":"b1"})");
  // Queued after b1, yet it belongs to another workspace and so travels in a request of its own.
  queue("w0", "b2", R"({"id":"b2"})");
  queue("w1", "b3", "not json");
  cloud->fail("POST /v1/workspaces/w1/audit", testing::CloudFault{503, "", {}, 1});

  // Both requests happen in this one pass: neither workspace's failure keeps the other's rows from
  // being tried.
  pass();
  EXPECT_EQ(cloud->requests_of("POST /v1/workspaces/w0/audit").size(), 1u);
  EXPECT_EQ(cloud->requests_of("POST /v1/workspaces/w1/audit").size(), 1u);
  EXPECT_EQ(queued(), 2u) << "w0's refused row goes, w1's stay after the 503";

  pass();
  const auto bodies = posted("w1");
  ASSERT_EQ(bodies.size(), 2u);
  // The row that is not JSON is sent as null in its place, so it neither blocks b1 nor stays in
  // the outbox for ever.
  EXPECT_EQ(base::to_json_text(bodies[1]), R"([{"id":"b1"},null])");
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(cloud->requests_of("POST /v1/workspaces/w0/audit").size(), 1u) << "never retried";
}

// An entry made while a member removal's team key has not turned waits, sealed for this
// computer alone: nothing leaves until a newer team key is held, and then it is sealed under it.
TEST_F(AuditFixture, AnEntryMadeBeforeARemovalsKeyTurnedLeavesUnderTheNewKey) {
  // The removal is noted at epoch 2, the same epoch as the key held so far, so that key does not
  // count as newer and the entry has to wait.
  ASSERT_TRUE(kv_set_value(core->store, "removal:w1",
                           json::object{{"members", json::array{"m2"}}, {"teamEpoch", 2}}));
  const std::string detail = R"({"s":"SELECT ?","c":"orders","r":null})";
  // The waiting form is sealed with the vault key under audit_wait_context, not with a team key
  // under audit_seal_context, so the upload has to open it and seal it again before sending.
  queue("w1", "e1",
        base::to_json_text(json::object{
            {"id", "e1"},
            {"waitSealed", seal_b64(core->vault_key.bytes(), detail, audit_wait_context("e1"))}}));

  pass();
  EXPECT_TRUE(posted("w1").empty());
  EXPECT_EQ(queued(), 1u);

  const seal::SecretKey turned = seal::SecretKey::random();
  // Epoch 3 is above the 2 in the removal note, which releases the entry on the next pass.
  ASSERT_TRUE(store_key(*core, "w1", "", "team", 3, turned));
  pass();
  const auto bodies = posted("w1");
  ASSERT_EQ(bodies.size(), 1u);
  const auto& sent = bodies[0].at(0).as_object();
  EXPECT_FALSE(sent.contains("waitSealed"));
  EXPECT_EQ(sent.at("teamEpoch"), 3);
  const std::string sealed(sent.at("stmtSealed").as_string());
  // The new seal opens with the turned key and gives back the detail byte for byte, while the
  // epoch 2 key, which the removed member could have held, must fail on it.
  auto opened = open_sealed_b64(turned.view(), sealed, audit_seal_context("e1"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), detail);
  EXPECT_FALSE(open_sealed_b64(team_key.view(), sealed, audit_seal_context("e1")));
}

TEST_F(AuditFixture, NothingLeavesWhileSignedOut) {
  queue("w1", "c1", R"({"id":"c1"})");
  // Deleting the account secret is what signs the computer out; the row must survive the pass so
  // that it can be sent after the next sign-in.
  ASSERT_TRUE(secret_delete(core->store, "account"));
  pass();
  EXPECT_TRUE(posted("w1").empty());
  EXPECT_EQ(queued(), 1u);
}

TEST_F(AuditFixture, PagesAreDecodedWithTheHeldTeamKey) {
  json::array log;
  // In the sealed details s is the statement, c the connection's name, r the reason, d the screen
  // and a the approving one. Where they are JSON they win over the record's open fields: "orders"
  // replaces "cloud-name", and the null r replaces "cloud reason".
  log.push_back(sealed_record(
      "r1", R"({"s":"SELECT 1","c":"orders","r":null,"d":{"id":"s1","name":"Ann's iPad"},"a":null})"));
  log.push_back(sealed_record("r2", "DELETE FROM t"));     // a bare statement
  // Sealed with the very key this computer holds, but labelled epoch 9: the key is looked up by
  // epoch, so the record stays closed.
  log.push_back(sealed_record("r3", R"({"s":"x"})", 9)); // an epoch this computer never held
  // Field names in snake case are read as well. "%%%" is not base64, so this one cannot be opened
  // although the key of epoch 2 is held.
  json::object snake{{"id", "r4"}, {"member_email", "b@x"}, {"env_id", "prod"},
                     {"conn_name", "Selection"}, {"stmt_sealed", "%%%"}, {"team_epoch", 2}};
  log.push_back(snake);
  cloud->add_audit_records("w1", log);

  const auto page = json::parse(call("team.audit", R"({"filter":{"limit":1000}})")).at("result");
  const auto& records = page.at("records").as_array();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(base::to_json_text(records[0]),
            R"({"id":"r1","at":"2026-01-01T00:00:00.000Z","memberEmail":"u1@x","envName":"prod",)"
            R"("envId":"prod","connName":"orders","source":"ui","result":"ok","reason":null,)"
            R"("rows":3,"statement":"SELECT 1","kind":"read",)"
            R"("screen":{"id":"s1","name":"Ann's iPad"},"approvedOn":null})");
  EXPECT_EQ(records[1].at("statement"), "DELETE FROM t");
  // A bare statement brings no name or reason of its own, so the open fields of the cloud record
  // stay.
  EXPECT_EQ(records[1].at("connName"), "cloud-name");
  EXPECT_EQ(records[1].at("reason"), "cloud reason");
  // A missing key and an unreadable seal give the same text, and the record is still listed with
  // its open fields.
  const char* cant = "(this device doesn't hold that team key — can't decrypt)";
  EXPECT_EQ(records[2].at("statement"), cant);
  EXPECT_EQ(records[2].at("screen"), nullptr);
  EXPECT_EQ(records[3].at("memberEmail"), "b@x");
  EXPECT_EQ(records[3].at("statement"), cant);
  EXPECT_EQ(page.at("more"), false);

  // The text filter reads the statement and the connection's name, lower-cased.
  const auto selected =
      json::parse(call("team.audit", R"({"filter":{"text":"SELECT"}})")).at("result");
  std::vector<std::string> ids;
  for (const auto& record : selected.at("records").as_array()) {
    ids.emplace_back(record.at("id").as_string());
  }
  // r1 matches through "SELECT 1" and r4 through its connection's name "Selection", although its
  // statement could not be opened.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r4"}));

  // An empty member is left out of the query and a limit of -1 falls back to 100.
  call("team.audit", R"({"filter":{"member":"","limit":-1}})");
  // A kind that is not a string is left out, a limit of 2.5 falls back to 100, and the member is
  // percent-encoded.
  call("team.audit", R"({"filter":{"member":"a b@x","envId":"prod","kind":7,"limit":2.5}})");
  // The first entry is the limit of 1000 cut down to 500. The second is the text search, whose
  // text is not in the query: it is applied here, after the details are opened.
  EXPECT_EQ(audit_gets(), (std::vector<std::string>{"limit=500", "limit=100", "limit=100",
                                                   "member=a%20b%40x&env=prod&limit=100"}));
}

TEST_F(AuditFixture, AdminsExportEveryPageAsCsv) {
  json::array log;
  // A comma, double quotes and a line break in one statement, each of which forces the CSV field
  // into quotes.
  log.push_back(sealed_record("r1", R"({"s":"SELECT 'a,b', \"q\"\nFROM t","c":"orders"})"));
  // A member's texts that a spreadsheet would run as formulas.
  log.push_back(sealed_record("r2",
                              R"x({"s":"=HYPERLINK(\"http://x\")","c":"@SUM(1)",)x"
                              R"x("d":{"id":"s2","name":"+tab"},"a":{"id":"s3","name":"-1+2"}})x"));
  for (int i = 0; i < 1100; ++i) {
    // These have no sealed details. Their time is just "2026", which lets the count below tell
    // them from the two sealed records, whose times go on with "-01".
    log.push_back(json::object{{"id", fmt::format("p{}", i)}, {"at", "2026"}, {"rows", i}});
  }
  cloud->add_audit_records("w1", log);
  const auto path = dir.path() / "audit.csv";
  const auto answer = json::parse(call(
      "team.audit.export", json::serialize(json::object{{"path", path.string()}, {"filter", {{"limit", 3}}}})));
  // All 2 + 1100 records are written, so the filter's limit of 3 does not shorten an export.
  ASSERT_EQ(answer.at("result").at("rows"), 1102) << answer;
  // 1102 records take pages of 500, 500 and 102.
  EXPECT_EQ(audit_gets().size(), 3u) << "pages of 500";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string csv = text.str();
  const std::string header = "Time,Member,Environment,Connection,Source,Result,Reason,Rows,Kind,"
                             "Statement,Tablet,Approved on\n";
  ASSERT_EQ(csv.substr(0, header.size()), header);
  // Inner quotes are doubled and the line break is kept inside the field. The details have no r,
  // and the reason is then empty rather than "cloud reason".
  const std::string first = "2026-01-01T00:00:00.000Z,u1@x,prod,orders,ui,ok,,3,read,"
                            "\"SELECT 'a,b', \"\"q\"\"\nFROM t\",,\n";
  EXPECT_EQ(csv.substr(header.size(), first.size()), first);
  // An apostrophe goes in front of a text starting with =, @, + or -, so a spreadsheet shows it as
  // text. It is added inside the quotes where the field needs them.
  const std::string formulas = "2026-01-02T00:00:00.000Z,u1@x,prod,'@SUM(1),ui,ok,,3,read,"
                               "\"'=HYPERLINK(\"\"http://x\"\")\",'+tab,'-1+2\n";
  EXPECT_EQ(csv.substr(header.size() + first.size(), formulas.size()), formulas);
  std::size_t paged = 0;
  for (auto at = csv.find("\n2026,"); at != std::string::npos; at = csv.find("\n2026,", at + 1)) {
    ++paged;
  }
  EXPECT_EQ(paged, 1100u) << "every page is in the file";
  EXPECT_TRUE(csv.ends_with(",1099,,(this device doesn't hold that team key — can't decrypt),,\n"));

  // Nothing written where the folder does not exist; non-Admins are refused before any request.
  const auto missing = dir.path() / "no" / "a.csv";
  EXPECT_EQ(json::parse(call("team.audit.export",
                             json::serialize(json::object{{"path", missing.string()}})))
                .at("error")
                .at("message"),
            json::value("Can't write " + missing.string() + ": No such file or directory"));
  // This also makes w2 the active workspace, so the export below is asked for a team where u1 is
  // no Admin.
  add_team("w2", false);
  EXPECT_EQ(call("team.audit.export", json::serialize(json::object{{"path", path.string()}})),
            R"({"error":{"code":"forbidden","message":"Only Admins can export the audit log"}})");
  EXPECT_EQ(audit_export_name(std::nullopt), "lanternix-audit.csv");
  EXPECT_EQ(audit_export_name("mine.csv"), "mine.csv");
}

TEST_F(AuditFixture, TheAuditToolReadsAtMostTwoHundredRecordsOfATeamPage) {
  // Records of an environment the workspace does not have are hidden from the caller, so prod must
  // exist, and be loaded by the reload, before the tool runs.
  ASSERT_TRUE(upsert_env(core->store, "w1", EnvRec{"prod", "prod"}));
  ASSERT_TRUE(reload_current_workspace(*core, RequestScope{}));
  json::array log;
  for (int i = 0; i < 250; ++i) {
    log.push_back(json::object{{"id", fmt::format("r{}", i)}, {"envId", "prod"}});
  }
  cloud->add_audit_records("w1", log);
  struct Case {
    json::object args;
    std::string asked;
    std::size_t shown;
  };
  // The tool has limits of its own: 50 when none is given and 200 at most, against 100 and 500 for
  // team.audit.
  const std::vector<Case> cases{{{}, "limit=50", 50},
                                {{{"limit", 1000}}, "limit=200", 200},
                                {{{"limit", 7}}, "limit=7", 7}};
  RunOrigin outside;
  outside.source = RunSource::mcp;
  for (const auto& [args, asked, shown] : cases) {
    ToolCall tool{core, RequestScope{}, outside, args};
    const auto page =
        boost::asio::co_spawn(pool, audit_query_tool(std::move(tool)), boost::asio::use_future).get();
    ASSERT_TRUE(page) << page.error().message;
    const auto& answer = std::get<json::value>(*page);
    EXPECT_EQ(audit_gets().back(), asked);
    EXPECT_EQ(answer.at("records").as_array().size(), shown) << asked;
    // Even the largest page, 200, leaves 50 of the 250 records behind.
    EXPECT_EQ(answer.at("more"), true) << asked;
    EXPECT_EQ(answer.at("summary"), json::value(fmt::format("{} records", shown)));
  }
}

TEST(AuditCaller, AiCallersSeeOnlyEnvironmentsTheyReachWithFullPolicy) {
  Workspace workspace;
  workspace.id = "personal";
  // e1 keeps the default policy, while e2 is set to "schema", which is less than full and hides
  // its records from AI callers.
  workspace.envs = {EnvRec{"e1", "dev"}, EnvRec{"e2", "prod", false, false, "schema"}};
  WsObject bound;
  bound.id = "c1";
  bound.env_id = "e2";
  bound.type = "connection";
  workspace.objects.push_back(bound);
  json::array records;
  // "gone" is not an environment of the workspace, so even the UI caller does not see it; e1 comes
  // twice to show that order and repeats are kept.
  for (const char* env : {"e1", "e2", "gone", "e1"}) {
    records.push_back(json::object{{"envId", env}});
  }
  auto envs_of = [&](const RunOrigin& origin) {
    std::string seen;
    for (const auto& record : filter_audit_for_caller(records, workspace, origin)) {
      seen += std::string(record.at("envId").as_string()) + " ";
    }
    return seen;
  };
  RunOrigin ui;
  RunOrigin mcp;
  mcp.source = RunSource::mcp;
  RunOrigin limited = mcp;
  // The list of allowed environments only narrows: naming e2 does not lift its policy, and e1 is
  // now outside the list, so nothing is left.
  limited.env_ids = std::vector<std::string>{"e2"};
  RunOrigin tab_agent;
  tab_agent.source = RunSource::agent;
  // A bound connection narrows the caller to that connection's environment, here e2 through c1.
  tab_agent.bound_conn = "c1";
  RunOrigin tab_ui = ui;
  tab_ui.bound_conn = "c1";
  EXPECT_EQ(envs_of(ui), "e1 e2 e1 ");
  EXPECT_EQ(envs_of(mcp), "e1 e1 ");
  EXPECT_EQ(envs_of(limited), "");
  EXPECT_EQ(envs_of(tab_agent), "") << "its environment's policy hides it from the agent";
  // The binding narrows a UI caller too, but the policy does not apply to it, so e2 stays visible.
  EXPECT_EQ(envs_of(tab_ui), "e2 ");
}

} // namespace
} // namespace lanternix::core::test
