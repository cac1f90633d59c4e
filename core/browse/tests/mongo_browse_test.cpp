// The MongoDB collection browser's requests: the find statement a page becomes, finds and counts
// against the wire-protocol stand-in, saved pipelines and the check of a typed text.
#include "core/browse/mongo_browse_find.hpp"
#include "core/store/pipeline.hpp"
#include "core/tests/gate_fixture.hpp"
#include "core/workspaces/sealing.hpp"
#include "testing/peers/mongo/mongo_standin.hpp"

#include <boost/json/parse.hpp>

using namespace lanternix::core;
using lanternix::base::to_json_text;
using lanternix::core::test::json_quoted;
using lanternix::testing::MongoStandIn;
using lanternix::testing::MongoStandInFailure;
using lanternix::testing::MongoStandInOptions;
namespace json = boost::json;

namespace {

TEST(MongoFindStatement, PagesBecomeOneFind) {
  struct Case {
    const char* params;
    const char* statement;
  };
  const Case cases[] = {
      {R"({"coll":"orders"})", "db.orders.find({}).limit(20)"},
      {R"({"coll":"order_items2"})", "db.order_items2.find({}).limit(20)"},
      {R"({"coll":"order-items"})", R"(db.getCollection("order-items").find({}).limit(20))"},
      {R"({"coll":"2024"})", R"(db.getCollection("2024").find({}).limit(20))"},
      {R"({"coll":""})", R"(db.getCollection("").find({}).limit(20))"},
      {R"({"coll":"a\"b.c$"})", R"(db.getCollection("a\"b.c$").find({}).limit(20))"},
      {R"({"coll":"zählung"})", R"(db.getCollection("zählung").find({}).limit(20))"},
      {R"({"coll":"orders","filter":"  {a: 1}\n","projection":"   "})",
       "db.orders.find({a: 1}).limit(20)"},
      {R"({"coll":"orders","filter":"","projection":"{a: 1}","sort":" {a: -1} "})",
       "db.orders.find({}, {a: 1}).sort({a: -1}).limit(20)"},
      {R"({"coll":"orders","filter":5,"sort":""})", "db.orders.find({}).limit(20)"},
      {R"({"coll":"orders","skip":0,"limit":0})", "db.orders.find({}).limit(1)"},
      {R"({"coll":"orders","skip":7,"limit":5000})", "db.orders.find({}).skip(7).limit(1000)"},
      {R"({"coll":"orders","skip":-3,"limit":"50"})", "db.orders.find({}).limit(20)"},
  };
  for (const Case& c : cases) {
    json::value params = json::parse(c.params);
    params.as_object()["connId"] = "c1";
    auto request = read_find_request(params);
    ASSERT_TRUE(request.has_value()) << c.params;
    EXPECT_EQ(find_statement(*request), c.statement) << c.params;
    EXPECT_TRUE(check_find_shape(*request, c.statement).has_value()) << c.params;
  }
  auto request = read_find_request(json::parse(R"({"connId":"c","coll":"order-items"})")).value();
  EXPECT_EQ(count_statement(request), R"(db.getCollection("order-items").countDocuments({}))");

  EXPECT_EQ(read_find_request(json::parse(R"({"coll":"orders"})")).error().message,
            "missing connId");
  EXPECT_EQ(read_find_request(json::parse(R"({"connId":"c","coll":3})")).error().message,
            "missing coll");
}

TEST(MongoFindStatement, TextsThatLeaveTheFindAreRefused) {
  struct Case {
    const char* params;
    bool refused;
  };
  const Case cases[] = {
      {R"({"filter":"{}); db.orders.drop("})", true},
      {R"({"filter":"{}).limit(1); db.orders.deleteMany({}"})", true},
      {R"({"filter":"{})\ndb.orders.drop("})", true},
      {R"({"filter":"{a: 1}, {b: 1}"})", true},
      {R"({"sort":"{a: 1}).limit(5"})", true},
      {R"({"projection":"{a: 1}).skip(1"})", true},
      {R"({"filter":"{a: ')'}","sort":"{a: 1}"})", false},
      // Text that does not read is left to the gate, which refuses to run it.
      {R"({"filter":"{a: "})", false},
      {R"({"filter":"{}).drop("})", false},
  };
  for (const Case& c : cases) {
    json::value params = json::parse(c.params);
    params.as_object()["connId"] = "c1";
    params.as_object()["coll"] = "orders";
    auto request = read_find_request(params).value();
    auto shape = check_find_shape(request, find_statement(request));
    EXPECT_EQ(!shape.has_value(), c.refused) << c.params;
  }
}

struct MongoBrowse : test::GateFixture {
  ~MongoBrowse() override {
    // The pooled clients go before the stand-in they talk to.
    if (core) {
      close_all_conns(core->pool);
    }
  }

  void start_peer(MongoStandInOptions options = {}) {
    peer = std::make_unique<MongoStandIn>(std::move(options));
    std::vector<std::string> docs;
    for (int i = 0; i < 12; ++i) {
      docs.push_back(R"({"_id": )" + std::to_string(i) + R"(, "n": )" + std::to_string(i) +
                     R"(, "tag": "t)" + std::to_string(i % 3) + R"("})");
    }
    peer->add_documents("shop", "orders", docs);
    conn = save_conn(R"("name":"m","kind":"mongo","host":"127.0.0.1","tls":"disable","port":)" +
                         std::to_string(peer->port()) + R"(,"database":"shop")",
                     "");
  }

  std::string conn_param() const { return R"("connId":)" + json_quoted(conn); }

  json::value find(const std::string& members) {
    return ok("mongo.find",
              "{" + conn_param() + R"(,"db":"shop","coll":"orders",)" + members + "}");
  }

  std::unique_ptr<MongoStandIn> peer;
  std::string conn;
};

TEST_F(MongoBrowse, AConnectionOpensListsAndRunsThroughTheGate) {
  new_env("prod", true);
  start_peer();
  json::value opened = ok("conn.open", "{" + conn_param() + "}");
  EXPECT_NE(to_json_text(opened.at("databases")).find("\"shop\""), std::string::npos)
      << to_json_text(opened);
  json::value objects = ok("conn.objects", "{" + conn_param() + R"(,"db":"shop"})");
  EXPECT_NE(to_json_text(objects).find("\"orders\""), std::string::npos) << to_json_text(objects);

  auto read = run(conn, "db.orders.find({tag: 't1'})", R"("db":"shop")");
  ASSERT_TRUE(read) << test::error_text(read);
  EXPECT_EQ(read->at("results").at(0).at("docs").as_array().size(), 4u);

  // A write in a protected environment runs only once the person confirms it.
  const std::string write = "db.orders.insertOne({_id: 100, n: 100})";
  auto asked = run(conn, write, R"("db":"shop")");
  ASSERT_FALSE(asked);
  ASSERT_EQ(asked.error().code, "needs_confirm") << test::error_text(asked);
  EXPECT_EQ(peer->documents("shop", "orders").size(), 12u);
  const std::string token(asked.error().data->at("token").as_string());
  auto wrote =
      run(conn, write,
          R"("db":"shop","confirm":{"token":)" + json_quoted(token) + R"(,"envName":"prod"})");
  ASSERT_TRUE(wrote) << test::error_text(wrote);
  EXPECT_EQ(peer->documents("shop", "orders").size(), 13u);
  EXPECT_EQ(history_of(write).size(), 1u);
}

TEST_F(MongoBrowse, FindAnswersThePageAndTheTotal) {
  start_peer();
  json::value page =
      find(R"("filter":" {tag: 't1'} ","sort":"{n: -1}","skip":1,"limit":2,"tabId":"tab-1")");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(to_json_text(page.at("docs")),
            R"([{"_id":7,"n":7,"tag":"t1"},{"_id":4,"n":4,"tag":"t1"}])");
  EXPECT_EQ(page.at("total"), 4);
  EXPECT_EQ(page.at("statement"), "db.orders.find({tag: 't1'}).sort({n: -1}).skip(1).limit(2)");
  EXPECT_TRUE(page.at("elapsedMs").is_number());
  std::vector<std::string> keys;
  for (const auto& member : page.as_object()) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"docs", "total", "elapsedMs", "statement"}));

  const auto finds = peer->commands_named("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].at("$db"), "shop");
  EXPECT_EQ(to_json_text(finds[0].at("filter")), R"({"tag":"t1"})");
  // The browser's own count goes last, with its 30 s; only the find is a statement of the user's.
  const auto counts = peer->commands_named("aggregate");
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(to_json_text(counts.back().at("pipeline")),
            R"([{"$match":{"tag":"t1"}},{"$group":{"_id":1,"n":{"$sum":1}}}])");
  EXPECT_EQ(counts.back().at("maxTimeMS"), 30000);
  json::value history = ok("history.list", "{" + conn_param() + "}");
  ASSERT_EQ(history.as_array().size(), 1u);
  EXPECT_EQ(history.as_array()[0].at("statement"), page.at("statement"));
}

TEST_F(MongoBrowse, AFailedCountLeavesTheTotalUnknown) {
  MongoStandInOptions options;
  options.failures.push_back(
      MongoStandInFailure{"aggregate", 50, "MaxTimeMSExpired", "operation exceeded time limit"});
  start_peer(std::move(options));
  json::value page = find(R"("limit":3)");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.at("docs").as_array().size(), 3u);
  EXPECT_TRUE(page.at("total").is_null());
}

TEST_F(MongoBrowse, AFilterCannotChainAWrite) {
  start_peer();
  struct Case {
    const char* filter;
    const char* code;
  };
  // A second statement is refused before anything runs; a text that no longer reads as shell
  // statements is the gate's parse error.
  const Case cases[] = {
      {"{}); db.orders.drop(", "bad_request"},
      {"{}).limit(1); db.orders.deleteMany({}", "bad_request"},
      {"{}).drop(", "parse"},
      {"{a:", "parse"},
  };
  for (const Case& c : cases) {
    RpcError refused = failure("mongo.find", "{" + conn_param() + R"(,"coll":"orders","filter":)" +
                                                 json_quoted(c.filter) + "}");
    EXPECT_EQ(refused.code, c.code) << c.filter;
  }
  EXPECT_TRUE(peer->commands_named("drop").empty());
  EXPECT_TRUE(peer->commands_named("delete").empty());
  EXPECT_TRUE(peer->commands_named("find").empty());
  EXPECT_EQ(peer->documents("shop", "orders").size(), 12u);
}

struct MongoPipelines : test::ConnFixture {
  MongoPipelines() {
    conn = save_conn(R"("name":"m","kind":"mongo","host":"127.0.0.1","port":1)", "");
  }

  json::value save(const std::string& members) {
    return ok("mongo.pipelines.save", R"({"connId":)" + json_quoted(conn) + "," + members + "}");
  }
  json::value list(const std::string& coll = "orders") {
    return ok("mongo.pipelines", R"({"connId":)" + json_quoted(conn) + R"(,"db":"shop","coll":)" +
                                     json_quoted(coll) + "}");
  }
  std::vector<std::string> names(const std::string& coll = "orders") {
    std::vector<std::string> out;
    json::value items = list(coll);
    for (const auto& item : items.as_array()) {
      out.emplace_back(item.at("name").as_string());
    }
    return out;
  }

  std::string conn;
};

TEST_F(MongoPipelines, SavedPipelinesListByNameInByteOrder) {
  const std::string stages = R"([{$match: {tag: 't1'}}, {$limit: NumberInt(5)}])";
  json::value saved =
      save(R"("db":"shop","coll":"orders","name":"  b  ","stages":)" + json_quoted(stages));
  const std::string b_id(saved.at("id").as_string());
  EXPECT_EQ(sink->names().back(), "tree");
  save(R"("db":"shop","coll":"orders","name":"a","stages":"[]")");
  save(R"("db":"shop","coll":"other","name":"elsewhere","stages":"[]")");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));

  save(R"("db":"shop","coll":"orders","name":"B","stages":"[]","id":"upper")");
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "a", "b"}));
  // The id of an existing pipeline updates it.
  save(R"("db":"shop","coll":"orders","name":"C","stages":"[]","id":"upper")");
  EXPECT_EQ(names(), (std::vector<std::string>{"C", "a", "b"}));

  json::value b = list().as_array()[2];
  EXPECT_EQ(b.at("id").as_string(), b_id);
  EXPECT_EQ(to_json_text(b.at("stages")), R"([{"$match":{"tag":"t1"}},{"$limit":5}])");
  EXPECT_EQ(b.at("source").as_string(), stages);
  EXPECT_TRUE(b.at("updatedBy").is_null());
  EXPECT_FALSE(b.at("updatedAt").as_string().empty());
  EXPECT_EQ(names("nothing"), std::vector<std::string>{});
  EXPECT_EQ(to_json_text(ok("mongo.pipelines",
                            R"({"connId":)" + json_quoted(conn) + R"(,"db":"","coll":""})")),
            "[]");
  EXPECT_EQ(
      failure("mongo.pipelines", R"({"connId":)" + json_quoted(conn) + R"(,"db":"shop"})").message,
      "missing coll");
}

TEST_F(MongoPipelines, AStoredTextThatNoLongerReadsListsAsItsSource) {
  PipelineBody body{conn, "shop", "orders", "old", "[{$match: {a: }]", std::nullopt};
  ObjectSave object{"p-old", env_id, "pipeline", pipeline_body_json(body), std::nullopt};
  auto saved = boost::asio::co_spawn(pool, save_object(core, RequestScope{}, std::move(object)),
                                     boost::asio::use_future)
                   .get();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  save(R"("db":"shop","coll":"orders","name":"fresh","stages":"[]","id":"p-old-2")");

  json::value items = list();
  ASSERT_EQ(items.as_array().size(), 2u);
  const json::value& old = items.as_array()[1];
  EXPECT_EQ(old.at("name"), "old");
  EXPECT_EQ(to_json_text(old.at("stages")), "[]");
  EXPECT_EQ(old.at("source"), "[{$match: {a: }]");
}

TEST_F(MongoPipelines, SavingRefusesWhatIsNoPipeline) {
  struct Case {
    const char* members;
    bool english;
    const char* message;
  };
  const Case cases[] = {
      {R"("name":"p","stages":"{ $match: {} }")", true,
       "A pipeline must be an array: [ { $match: … }, … ]"},
      {R"("name":"p","stages":"  ")", true, "A pipeline must be an array: [ { $match: … }, … ]"},
      {R"("name":"p","stages":"[{$match: ")", true,
       "A pipeline must be an array: [ { $match: … }, … ]"},
      {R"("name":"p","stages":"{}")", false, "聚合管道必须是一个数组：[ { $match: … }, … ]"},
      {R"("name":"  ","stages":"[]")", true, "Give the pipeline a name"},
      {R"("stages":"[]")", true, "Give the pipeline a name"},
      {R"("name":"\t","stages":"[]")", false, "请给管道起个名字"},
      {R"("name":"p")", true, "missing stages"},
  };
  for (const Case& c : cases) {
    set_language_english(c.english);
    RpcError refused = failure("mongo.pipelines.save",
                               R"({"connId":)" + json_quoted(conn) + "," + c.members + "}");
    EXPECT_EQ(refused.code, "bad_request") << c.members;
    EXPECT_EQ(refused.message, c.message) << c.members;
  }
  set_language_english(true);
  EXPECT_EQ(failure("mongo.pipelines.save", R"({"stages":"[]","name":"p"})").message,
            "missing connId");
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(MongoPipelines, ParseAnswersTheValueOrTheReason) {
  struct Case {
    const char* text;
    const char* answer; // the whole answer, or the start of the error text
  };
  const Case cases[] = {
      {"{a: 1, when: ISODate('2024-03-01T10:00:00Z'), id: ObjectId('65e1a0b2c3d4e5f601234567')}",
       R"({"ok":true,"json":{"a":1,"when":{"$date":"2024-03-01T10:00:00.000Z"},)"
       R"("id":{"$oid":"65e1a0b2c3d4e5f601234567"}}})"},
      {"[{$match: {}}]", R"({"ok":true,"json":[{"$match":{}}]})"},
      {"", R"({"ok":true,"json":{}})"},
      {"  \n ", R"({"ok":true,"json":{}})"},
      {"{a: ", R"({"ok":false,"error":"parse error: )"},
  };
  for (const Case& c : cases) {
    std::string answer = to_json_text(ok("mongo.parse", R"({"text":)" + json_quoted(c.text) + "}"));
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.text << " gave " << answer;
  }
  EXPECT_EQ(failure("mongo.parse", "{}").message, "missing text");
}

} // namespace
