// MongoDB commands that a read path judges as writes, through the window's run and the MCP query
// tool against the wire-protocol stand-in: the window asks for confirmation and the tool refuses
// with its text, and neither sends the command; the commands that only report run without a
// question on both.
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "testing/peers/mongo/mongo_standin.hpp"

#include <memory>

namespace lanternix::core::test {
namespace {

using lanternix::testing::MongoStandIn;

struct MongoReadPaths : ToolsFixture {
  ~MongoReadPaths() override {
    // The pooled clients go before the stand-in they talk to.
    if (core) {
      close_all_conns(core->pool);
    }
  }

  void SetUp() override {
    peer = std::make_unique<MongoStandIn>();
    peer->add_documents(
        "shop", "orders",
        {R"({"_id": 1, "n": 1, "tag": "t1"})", R"({"_id": 2, "n": 2, "tag": "t2"})"});
    new_env("dev", false);
    conn = save_conn(R"("name":"m","kind":"mongo","host":"127.0.0.1","tls":"disable","port":)" +
                         std::to_string(peer->port()) + R"(,"database":"shop")",
                     "");
    start_server();
    new_token();
  }

  RpcResult window_run(const std::string& text) { return run(conn, text, R"("db":"shop")"); }
  std::string query_arguments(const std::string& text) const {
    return arguments(conn, text, R"("database":"shop")");
  }

  std::unique_ptr<MongoStandIn> peer;
  std::string conn;
};

TEST_F(MongoReadPaths, CommandsOnOthersStateAskOrAreRefusedAndReportsRun) {
  const std::int32_t machine = peer->oid_machine();
  const std::string session = "lsid: {id: UUID('0123456789abcdef0123456789abcdef')}";
  const std::string writes[] = {
      "db.runCommand({killCursors: 'orders', cursors: [NumberLong(4242)]})",
      "db.runCommand({getMore: NumberLong(4242), collection: 'orders'})",
      "db.adminCommand({killOp: 1, op: 17})",
      "db.adminCommand({killSessions: [{id: UUID('0123456789abcdef0123456789abcdef')}]})",
      "db.adminCommand({endSessions: [{id: UUID('0123456789abcdef0123456789abcdef')}]})",
      "db.adminCommand({abortTransaction: 1, " + session + ", txnNumber: NumberLong(1)})",
      "db.adminCommand({features: 1, oidReset: true})",
      "db.runCommand({find: 'orders', " + session +
          ", txnNumber: NumberLong(1), startTransaction: true, autocommit: false})",
      "db.runCommand({count: 'orders', writeConcern: {w: 1}})",
  };
  for (const auto& text : writes) {
    auto asked = window_run(text);
    ASSERT_FALSE(asked) << text;
    EXPECT_EQ(asked.error().code, "needs_confirm") << text << ": " << error_text(asked);
    EXPECT_EQ(refusal_of("query", query_arguments(text)),
              "read_only: query only runs reads; use execute for writes (the user approves them)")
        << text;
  }
  for (const char* name : {"killCursors", "getMore", "killOp", "killSessions", "endSessions",
                           "abortTransaction", "features", "find", "count"}) {
    EXPECT_TRUE(peer->commands_named(name).empty()) << name;
  }
  EXPECT_EQ(peer->oid_machine(), machine);

  const char* reads[] = {
      "db.adminCommand({features: 1})",
      "db.adminCommand('ping')",
      "db.runCommand({find: 'orders', filter: {tag: 't1'}, maxTimeMS: 500})",
      "db.runCommand({count: 'orders', query: {}})",
      "db.runCommand({listCollections: 1, nameOnly: true})",
      "db.runCommand({dbStats: 1, scale: 1024})",
  };
  for (const char* text : reads) {
    auto ran = window_run(text);
    EXPECT_TRUE(ran) << text << ": " << error_text(ran);
    auto answered = tool("query", query_arguments(text));
    EXPECT_EQ(answered.at("isError"), false) << text << " " << answered;
  }
  for (const char* name : {"features", "ping", "find", "count", "listCollections", "dbStats"}) {
    EXPECT_EQ(peer->commands_named(name).size(), 2u) << name;
  }
  EXPECT_EQ(peer->oid_machine(), machine);
}

} // namespace
} // namespace lanternix::core::test
