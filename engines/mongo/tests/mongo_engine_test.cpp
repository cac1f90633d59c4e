// The MongoDB engine against the wire-protocol stand-in: connect probes, listings, finds with
// caps and totals, aggregation, writes and their refusals, explain and structure sampling.
#include "base/json_text.hpp"
#include "engines/classify.hpp"
#include "engines/engine.hpp"
#include "engines/mongo/connect.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/mongo/routed_pool.hpp"
#include "engines/mongo/shell.hpp"
#include "engines/mongo/tests/mongo_test_util.hpp"
#include "engines/run.hpp"
#include "engines/tests/engine_runtime.hpp"
#include "engines/tls.hpp"
#include "testing/peers/mongo/mongo_standin.hpp"
#include "testing/peers/mongo/socks_standin.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using lanternix::testing::MongoStandIn;
using lanternix::testing::MongoStandInFailure;
using lanternix::testing::MongoStandInOptions;
using lanternix::testing::SocksStandIn;

using test::run;

Connected<MongoClient> connect_to(const MongoStandIn& peer) {
  auto connected = run(mongo_connect(test::mongo_standin_params(peer)));
  EXPECT_TRUE(connected.has_value()) << (connected ? "" : engine_error_text(connected.error()));
  return std::move(*connected);
}

// Document i has i as both _id and n, and its tag cycles through t0, t1 and t2. With 25 documents,
// t0 falls on 0, 3, ... 24, which is nine of them, while t1 and t2 get eight each; later tests
// rely on these counts.
std::vector<std::string> numbered_docs(int count) {
  std::vector<std::string> docs;
  for (int i = 0; i < count; ++i) {
    docs.push_back(R"({"_id": )" + std::to_string(i) + R"(, "n": )" + std::to_string(i) +
                   R"(, "tag": "t)" + std::to_string(i % 3) + R"("})");
  }
  return docs;
}

EngineResult<std::vector<StatementResult>> run_text(const MongoClient& client, std::string text,
                                                    RunOptions options = {},
                                                    AutoLimit auto_limit = {}) {
  return run(mongo_run(client, "", std::move(text), options, auto_limit));
}

TEST(MongoConnect, ProbesOnAdminAsLanternix) {
  // The set name and the version matter to the capabilities: with both given, transactions is true
  // below, and the next test leaves both empty and gets false.
  MongoStandIn peer(MongoStandInOptions{.version = "7.0.4", .set_name = "rs0"});
  auto connected = connect_to(peer);
  EXPECT_EQ(connected.version, "7.0.4");
  EXPECT_EQ(connected.major, 7u);
  EXPECT_EQ(connected.minor, 0u);
  EXPECT_EQ(connected.client.default_database, "shop");
  EXPECT_EQ(connected.tls.verified, "none");
  EXPECT_EQ(
      base::to_json_text(caps_json(connected.caps)),
      R"({"atlas":false,"explain":true,"multi_db":true,"routines":false,"structure":true,"transactions":true,"triggers":false,"vector":true})");
  const auto build = peer.commands_named("buildInfo");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].at("$db"), "admin");
  // The Atlas question is asked once, and its answer leaves the atlas capability false in the JSON
  // above.
  EXPECT_EQ(peer.commands_named("atlasVersion").size(), 1u);
  const auto handshakes = peer.handshakes();
  ASSERT_FALSE(handshakes.empty());
  EXPECT_EQ(handshakes[0].at("client").at("application").at("name"), "Lanternix");
}

TEST(MongoConnect, FallsBackToIsMasterAndReportsMissingVersion) {
  MongoStandIn peer(MongoStandInOptions{.version = "", .set_name = "", .refuse_hello = true});
  auto connected = connect_to(peer);
  // A server that reports no version still connects; the version reads 0.0 instead of being empty.
  EXPECT_EQ(connected.version, "0.0");
  EXPECT_FALSE(connected.caps.at("transactions"));
  // Either record will do here: a logged isMaster command or a handshake.
  EXPECT_EQ(peer.commands_named("isMaster").size() + peer.handshakes().size() > 0, true);
}

// The server without TLS closes on the client hello, so Prefer falls back on that answer at once
// instead of waiting out the connect time-out.
TEST(MongoConnect, PreferFallsBackOnTheServersAnswerToTheHello) {
  MongoStandIn peer;
  auto params = test::mongo_standin_params(peer);
  params.tls_mode = TlsMode::Prefer;
  // connect_timeout has to turn this zero into a positive duration, because the elapsed time is
  // later required to be less than half of it.
  params.timeout_ms = 0;
  const auto outcome = run(tls_preflight(params, TlsWire::Direct));
  ASSERT_TRUE(outcome.has_value()) << engine_error_text(outcome.error());
  const auto* plain = std::get_if<TlsPlain>(&*outcome);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->reason.starts_with("TLS handshake failed: ")) << plain->reason;

  const auto started = std::chrono::steady_clock::now();
  auto connected = run(mongo_connect(params));
  ASSERT_TRUE(connected.has_value()) << engine_error_text(connected.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, connect_timeout(params) / 2);
  EXPECT_EQ(connected->tls, (TlsInfo{false, std::nullopt, "none"}));
  // One buildInfo means the probes ran only on the plain connection; the TLS attempt ended before
  // any command.
  EXPECT_EQ(peer.commands_named("buildInfo").size(), 1u);
}

TEST(MongoConnect, RefusedPortIsAConnectError) {
  MongoStandIn peer;
  auto params = test::mongo_standin_params(peer);
  // This relies on nothing listening on port 1 of the host; the short time-out bounds the wait if
  // the connection is not refused at once.
  params.port = 1;
  params.timeout_ms = 500;
  auto connected = run(mongo_connect(params));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().kind, EngineErrorKind::Connect);
}

TEST(MongoConnect, HostNamesCannotCarryOptions) {
  MongoStandIn peer;
  auto params = test::mongo_standin_params(peer);
  // Pasted unchecked into a connection string, everything after the slash would be read as
  // options, here one that turns TLS off. The connect has to fail instead of obeying it.
  params.host = "127.0.0.1/?tls=false&x=";
  auto connected = run(mongo_connect(params));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().kind, EngineErrorKind::Connect);
  // An SRV name is checked before any lookup: no IP literal, no URI syntax.
  params.options = json::parse(R"({"srv": "yes"})");
  // The three names stand for option syntax, an address where SRV needs a name, and a comma, which
  // would separate two hosts in a connection string.
  for (const auto* host : {"cluster0.example.net/?tls=false", "127.0.0.1", "a,b.example.net"}) {
    params.host = host;
    auto srv = run(mongo_connect(params));
    ASSERT_FALSE(srv.has_value()) << host;
    EXPECT_EQ(engine_error_text(srv.error()),
              "connect failed: invalid SRV host name " + std::string(host));
  }
  // This covers all four attempts above: none of them got a command as far as the server.
  EXPECT_TRUE(peer.commands().empty());
}

TEST(MongoConnect, SignsInWithScramSha256) {
  MongoStandInOptions options;
  options.user = "reader";
  // The at sign and the space have a meaning or need escaping in a connection string, so the
  // sign-in succeeds only if the password reaches the driver unaltered.
  options.password = "p@ss word";
  MongoStandIn peer(options);
  auto params = test::mongo_standin_params(peer);
  params.user = "reader";
  params.password = "p@ss word";
  auto connected = run(mongo_connect(params));
  ASSERT_TRUE(connected.has_value()) << engine_error_text(connected.error());
  const auto starts = peer.commands_named("saslStart");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].at("mechanism"), "SCRAM-SHA-256");
  // The credentials are checked against admin, not against the default database.
  EXPECT_EQ(starts[0].at("$db"), "admin");
  EXPECT_TRUE(peer.commands_named("buildInfo").size() == 1);

  params.password = "wrong";
  auto refused = run(mongo_connect(params));
  ASSERT_FALSE(refused.has_value());
  // A refused sign-in has its own kind, Auth, so callers can tell it from a server that cannot be
  // reached, which is Connect.
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Auth) << engine_error_text(refused.error());
}

TEST(MongoConnect, TheSharedHandleClassifiesAndRunsStatements) {
  MongoStandIn peer;
  peer.add_documents("shop", "orders", numbered_docs(3));
  auto handle = run(connect(test::mongo_standin_params(peer)));
  ASSERT_TRUE(handle) << engine_error_text(handle.error());
  EXPECT_EQ((*handle)->kind, EngineKind::Mongo);
  // Each statement of the text is judged separately, so one batch can hold a read and a write.
  auto batch = run(classify_statements(*handle, "db.orders.find(); db.orders.deleteMany({})"));
  ASSERT_TRUE(batch) << engine_error_text(batch.error());
  ASSERT_EQ(batch->statements.size(), 2u);
  EXPECT_FALSE(batch->statements[0].write);
  EXPECT_TRUE(batch->statements[1].write);
  auto results = run(run_statements(*handle, "", "db.orders.find()", {}, {}));
  ASSERT_TRUE(results) << engine_error_text(results.error());
  ASSERT_EQ(results->size(), 1u);
  // All three documents are still there, which shows that classifying the deleteMany above did not
  // run it.
  EXPECT_EQ((*results)[0].docs->size(), 3u);
}

TEST(MongoConnect, ReachesServersThroughTheSocksProxy) {
  MongoStandIn peer;
  SocksStandIn proxy(peer.port(), "u1", "secret-of-32-letters-and-digits0");
  auto params = test::mongo_standin_params(peer);
  params.host = "db-0.cluster.example";
  params.port = 27017;
  params.socks = SocksProxy{"127.0.0.1", "u1", "secret-of-32-letters-and-digits0", proxy.port()};
  auto connected = run(mongo_connect(params));
  ASSERT_TRUE(connected.has_value()) << engine_error_text(connected.error());
  auto found = run(mongo_run(connected->client, "", "db.orders.find()", {}, {}));
  ASSERT_TRUE(found.has_value()) << engine_error_text(found.error());
  const auto targets = proxy.targets();
  ASSERT_FALSE(targets.empty());
  // Every request to the proxy must carry the name itself, not an address looked up locally. A
  // connection made for any other target would fail here.
  for (const auto& target : targets) {
    EXPECT_EQ(target, "db-0.cluster.example:27017");
  }

  params.socks->password = "wrong";
  params.timeout_ms = 1000;
  auto refused = run(mongo_connect(params));
  ASSERT_FALSE(refused.has_value());
  // A wrong proxy password is a Connect error, not Auth, which the sign-in test above expects when
  // the database server refuses the user.
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Connect);
  // The proxy's own count shows that it turned the client away, so the error is not merely a
  // time-out from elsewhere.
  EXPECT_GT(proxy.refused(), 0u);
}

TEST(MongoConnect, SocksRequestsNameTheirTarget) {
  using Bytes = std::vector<std::uint8_t>;
  // The bytes are version 5, command 1 for CONNECT, a reserved zero and address type 1 for IPv4,
  // then the address and the port with its high byte first: 0x69 * 256 + 0x89 = 26880 + 137 =
  // 27017.
  EXPECT_EQ(socks_connect_request("10.0.0.7", 27017), (Bytes{5, 1, 0, 1, 10, 0, 0, 7, 0x69, 0x89}));
  // Type 4 is IPv6, and the short form ::1 is written out to its full sixteen bytes.
  EXPECT_EQ(socks_connect_request("::1", 1),
            (Bytes{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
  // Type 3 is a name, preceded by its length in one byte, here 4. That single byte is why the
  // 256-letter name below has no request at all instead of a shortened one.
  EXPECT_EQ(socks_connect_request("ab.c", 80), (Bytes{5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 0, 80}));
  EXPECT_EQ(socks_connect_request(std::string(256, 'a'), 80), std::nullopt);
}

TEST(MongoConnect, OptionFlags) {
  const auto options =
      json::parse(R"({"a": "yes", "b": "Yes", "c": 1, "d": null, "e": false, "f": "0"})");
  // Text flags match in exact lower case, so "Yes" is not recognised. Unrecognised values, numbers
  // and null give nullopt, which a caller can tell apart from an explicit false.
  EXPECT_EQ(option_flag(options, "a"), true);
  EXPECT_EQ(option_flag(options, "b"), std::nullopt);
  EXPECT_EQ(option_flag(options, "c"), std::nullopt);
  EXPECT_EQ(option_flag(options, "d"), std::nullopt);
  EXPECT_EQ(option_flag(options, "e"), false);
  EXPECT_EQ(option_flag(options, "f"), false);
  EXPECT_TRUE(managed_cloud_host("cluster0.ab1cd.mongodb.net"));
  // The domain must end the host name; finding it in the middle is not enough.
  EXPECT_FALSE(managed_cloud_host("mongodb.net.example.com"));
}

class MongoEngine : public ::testing::Test {
protected:
  void SetUp() override {
    peer_.add_documents("shop", "orders", numbered_docs(25));
    // These names are added in the reverse of their sorted order, so the listing test can tell a
    // sorted answer from one in order of insertion.
    peer_.add_documents("shop", "b", {R"({"x": 1})"});
    peer_.add_documents("shop", "A", {R"({"x": 1})"});
    client_ = connect_to(peer_).client;
    // Drops the connect probes from the log, so that tests can demand an empty log or an exact
    // number of commands.
    peer_.clear_log();
  }

  MongoStandIn peer_;
  MongoClient client_;
};

TEST_F(MongoEngine, ListsDatabasesAndCollections) {
  auto databases = run(mongo_list_databases(client_));
  // The comparison is with the whole result, so a failed listing would not be equal either.
  EXPECT_EQ(databases, std::vector<std::string>{"shop"});
  auto objects = run(mongo_list_objects(client_, ""));
  ASSERT_TRUE(objects.has_value());
  ASSERT_EQ(objects->size(), 3u);
  EXPECT_EQ((*objects)[0].name, "A");
  EXPECT_EQ((*objects)[2].name, "orders");
  EXPECT_EQ((*objects)[2].rows, 25u);
  auto shown = run_text(client_, "show collections\nshow dbs");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)[0].text, "A\nb\norders");
  EXPECT_EQ((*shown)[1].text, "shop                 160.00 KiB");
}

TEST_F(MongoEngine, FindStopsAtTheCapWithTotal) {
  auto results = run_text(client_, "db.orders.find()", RunOptions{10, 0, false});
  ASSERT_TRUE(results.has_value()) << engine_error_text(results.error());
  const auto& result = results->front();
  EXPECT_EQ(result.docs->size(), 10u);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.total, 25u);
  EXPECT_EQ(result.limited, std::nullopt);
  const auto finds = peer_.commands_named("find");
  ASSERT_EQ(finds.size(), 1u);
  // One document more than the cap of 10 is requested. The eleventh is not returned; its arrival
  // only shows that the result is truncated, and a separate count command supplies the total of
  // 25.
  EXPECT_EQ(finds[0].at("limit"), 11);
  EXPECT_EQ(peer_.commands_named("count").size(), 1u);
}

TEST_F(MongoEngine, FindHonoursLimitsSortAndAutoLimit) {
  // A negative limit counts by its size, so -3 gives three documents. Because the statement has
  // its own limit, the automatic limit of 5 is not applied and limited stays empty.
  auto limited = run_text(client_, "db.orders.find({n: {$gte: 20}}).sort({n: -1}).limit(-3)",
                          RunOptions{}, AutoLimit{true, 5});
  ASSERT_TRUE(limited.has_value());
  const auto& docs = *limited->front().docs;
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].at("n"), 24);
  // The total ignores the limit: n from 20 to 24 matches five documents, of which three are
  // returned.
  EXPECT_EQ(limited->front().total, 5u);
  EXPECT_EQ(limited->front().limited, std::nullopt);
  auto automatic = run_text(client_, "db.orders.find()", RunOptions{}, AutoLimit{true, 5});
  ASSERT_TRUE(automatic.has_value());
  EXPECT_EQ(automatic->front().docs->size(), 5u);
  // Stopping at the automatic limit is reported through limited, not as truncation, so the two
  // causes of a short result stay distinct.
  EXPECT_FALSE(automatic->front().truncated);
  EXPECT_EQ(automatic->front().limited, 5u);
}

TEST(MongoFind, AFailedTotalIsUnknownNotZero) {
  MongoStandInOptions options;
  // Only the count command fails; the find succeeds. A failed count must not spoil the documents
  // already read, and it must not pass for a total of zero.
  options.failures.push_back(MongoStandInFailure{"count", 2, "BadValue", "no count here"});
  MongoStandIn peer(options);
  peer.add_documents("shop", "orders", numbered_docs(3));
  auto client = connect_to(peer).client;
  auto found = run(mongo_run(client, "", "db.orders.find()", {}, {}));
  ASSERT_TRUE(found.has_value()) << engine_error_text(found.error());
  EXPECT_EQ(found->front().docs->size(), 3u);
  EXPECT_EQ(found->front().total, std::nullopt);
  EXPECT_EQ(count_run_total({}), std::nullopt);
}

TEST_F(MongoEngine, AllowDiskUseFollowsItsArgument) {
  auto results = run_text(client_, "db.orders.aggregate([]).allowDiskUse(false)\n"
                                   "db.orders.aggregate([]).allowDiskUse()\n"
                                   "db.orders.aggregate([], {allowDiskUse: true})");
  ASSERT_TRUE(results.has_value()) << engine_error_text(results.error());
  const auto sent = peer_.commands_named("aggregate");
  ASSERT_EQ(sent.size(), 3u);
  // False is expressed by leaving the field out. A call without an argument means true, and so
  // does the option given in the second argument of aggregate.
  EXPECT_FALSE(sent[0].contains("allowDiskUse"));
  EXPECT_EQ(sent[1].at("allowDiskUse"), true);
  EXPECT_EQ(sent[2].at("allowDiskUse"), true);
}

TEST_F(MongoEngine, CountsAggregatesAndDistinct) {
  // The aggregate here passes its stages as separate arguments, not as a list, and both must still
  // reach the server as one pipeline.
  auto results = run_text(client_,
                          "db.orders.countDocuments({tag: 't0'})\n"
                          "db.orders.aggregate({$match: {tag: 't1'}}, {$count: 'n'})\n"
                          "db.orders.distinct('tag')",
                          RunOptions{2, 0, false});
  ASSERT_TRUE(results.has_value()) << engine_error_text(results.error());
  // countDocuments answers through total, with nine documents tagged t0.
  EXPECT_EQ((*results)[0].total, 9u);
  EXPECT_EQ(base::to_json_text(json::value((*results)[1].docs->front())), R"({"n":8})");
  EXPECT_FALSE((*results)[1].write);
  // There are three distinct tags and the cap is 2, so two rows remain and the result is marked
  // truncated.
  EXPECT_EQ((*results)[2].rows.size(), 2u);
  EXPECT_TRUE((*results)[2].truncated);
  EXPECT_EQ((*results)[2].columns[0].name, "tag");
}

TEST_F(MongoEngine, WritesAndTheirRefusals) {
  auto refused = run_text(client_, "db.orders.updateOne({}, {a: 1})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(engine_error_text(refused.error()), "parse error: updateOne: the update needs $ "
                                                "operators (use replaceOne to replace a document)");
  // The update is refused from its text alone, before anything is sent.
  EXPECT_TRUE(peer_.commands().empty());

  // The order matters: the inserted documents have no n, so the updateMany matches only n 0 and 1,
  // and the deleteOne removes 100 but leaves 101 for the duplicate insert further down.
  auto written =
      run_text(client_, "db.orders.insertMany([{_id: 100}, {_id: 101}])\n"
                        "db.orders.updateMany({n: {$lt: 2}}, {$set: {done: true}})\n"
                        "db.orders.updateOne({_id: 'new'}, {$set: {b: 1}}, {upsert: true})\n"
                        "db.orders.deleteOne({_id: 100})\n"
                        "db.orders.createIndex({a: 1, b: -1})");
  ASSERT_TRUE(written.has_value()) << engine_error_text(written.error());
  EXPECT_EQ(base::to_json_text(json::value((*written)[0].docs->front())),
            R"({"acknowledged":true,"insertedIds":[100,101]})");
  EXPECT_EQ((*written)[0].affected, 2u);
  EXPECT_EQ(
      base::to_json_text(json::value((*written)[1].docs->front())),
      R"({"acknowledged":true,"matchedCount":2,"modifiedCount":2,"upsertedId":null,"upsertedCount":0})");
  // The upsert matched nothing, yet the document it created counts as affected.
  EXPECT_EQ((*written)[2].affected, 1u);
  EXPECT_EQ((*written)[2].docs->front().at("upsertedCount"), 1);
  EXPECT_EQ((*written)[3].affected, 1u);
  EXPECT_EQ((*written)[4].docs->front().at("names"), json::parse(R"(["a_1_b_-1"])"));
  EXPECT_TRUE((*written)[4].write);
  const auto created = peer_.commands_named("createIndexes");
  ASSERT_EQ(created.size(), 1u);
  // The index name is already in the command as sent: each key and its direction joined by
  // underscores.
  EXPECT_EQ(created[0].at("indexes").at(0).at("name"), "a_1_b_-1");

  auto duplicate = run_text(client_, "db.orders.find().limit(1)\ndb.orders.insertOne({_id: 101})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind, EngineErrorKind::Query);
  // In a text of several statements the error names the one that failed, counting from 1. The
  // whole run returns the error, even though the find before it was valid.
  EXPECT_TRUE(duplicate.error().text.starts_with("statement 2: ")) << duplicate.error().text;
}

TEST(MongoErrors, ServerCodesMapToEngineErrors) {
  struct Case {
    std::int32_t code;
    std::string code_name;
    EngineErrorKind kind;
    std::string text;
  };
  // An expired time limit drops the server's message, an authorisation failure keeps it as it is,
  // and other codes add the code name in brackets.
  for (const auto& c : {Case{50, "MaxTimeMSExpired", EngineErrorKind::Timeout, ""},
                        Case{13, "Unauthorized", EngineErrorKind::Auth, "not allowed"},
                        Case{2, "BadValue", EngineErrorKind::Query, "not allowed (BadValue)"}}) {
    MongoStandInOptions options;
    // The failure is tied to distinct, a command the connect probes do not need, so the connection
    // itself still succeeds.
    options.failures.push_back(MongoStandInFailure{"distinct", c.code, c.code_name, "not allowed"});
    MongoStandIn peer(options);
    auto client = connect_to(peer).client;
    auto failed = run(mongo_run(client, "", "db.orders.distinct('a')", {}, {}));
    ASSERT_FALSE(failed.has_value()) << c.code;
    EXPECT_EQ(failed.error().kind, c.kind) << c.code;
    EXPECT_EQ(failed.error().text, c.text) << c.code;
  }
}

TEST_F(MongoEngine, WriteCommandsAsSent) {
  // The two options contradict each other and returnNewDocument wins: the command carries new as
  // true, and the returned n is 2, the value after the increment.
  auto written =
      run_text(client_, "db.orders.findOneAndUpdate({n: 1}, {$inc: {n: 1}}, {returnDocument: "
                        "'before', returnNewDocument: true})\n"
                        "db.orders.remove({tag: 't0'}, {justOne: true})\n"
                        "db.orders.dropIndexes()\n"
                        "db.orders.renameCollection('archive')");
  ASSERT_TRUE(written.has_value()) << engine_error_text(written.error());
  EXPECT_EQ((*written)[0].docs->front().at("n"), 2);
  EXPECT_EQ((*written)[0].affected, 1u);
  EXPECT_EQ(peer_.commands_named("findAndModify").at(0).at("new"), true);
  // justOne becomes a limit of 1 in the delete command, so only one of the nine t0 documents goes.
  EXPECT_EQ(peer_.commands_named("delete").at(0).at("deletes").at(0).at("limit"), 1);
  EXPECT_EQ((*written)[1].affected, 1u);
  // Without an argument, dropIndexes sends the asterisk, which stands for all indexes except the
  // one on _id.
  EXPECT_EQ(peer_.commands_named("dropIndexes").at(0).at("index"), "*");
  const auto renamed = peer_.commands_named("renameCollection").at(0);
  // The server accepts this command only on admin, so both names are sent in full, with their
  // database.
  EXPECT_EQ(renamed.at("$db"), "admin");
  EXPECT_EQ(renamed.at("renameCollection"), "shop.orders");
  EXPECT_EQ(renamed.at("to"), "shop.archive");
  // The 25 original documents less the one removed above arrive under the new name.
  EXPECT_EQ(peer_.documents("shop", "archive").size(), 24u);

  peer_.clear_log();
  auto bulk = run_text(client_, "db.archive.bulkWrite([{insertOne: {document: {}}}])");
  ASSERT_FALSE(bulk.has_value());
  EXPECT_EQ(engine_error_text(bulk.error()),
            "unsupported: bulkWrite — use insertMany / updateMany / deleteMany");
  EXPECT_TRUE(peer_.commands().empty());

  auto duplicate = run_text(client_, "db.archive.updateMany({n: {$lt: 3}}, {$set: {_id: 5}})");
  ASSERT_FALSE(duplicate.has_value());
  // A text with a single statement gets no statement number in its error, and this error ends with
  // the numeric code where the BadValue case above ends with a name.
  EXPECT_EQ(duplicate.error().text,
            "E11000 duplicate key error collection: shop.archive index: _id_ (code 11000)");
}

TEST_F(MongoEngine, ReadOnlyRunsRefuseWritesBeforeSending) {
  auto refused =
      run_text(client_, "db.orders.find()\ndb.orders.insertOne({a: 1})", RunOptions{0, 0, true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(engine_error_text(refused.error()), "read-only: insertOne modifies data");
  // The find comes first and is only a read, but it is not sent either: the whole text is checked
  // before the first statement runs.
  EXPECT_TRUE(peer_.commands().empty());
}

// Read commands that act on another client's cursor, session or the server itself never leave on
// a read-only run; the reads that only report go out as typed.
TEST_F(MongoEngine, ReadOnlyRunsSendOnlyCommandsThatReport) {
  // A batch of 2 out of 25 documents leaves the cursor open on the server, so the killCursors and
  // getMore texts below name a cursor that really exists.
  auto opened = run_text(client_, "db.runCommand({find: 'orders', batchSize: 2})");
  ASSERT_TRUE(opened.has_value()) << engine_error_text(opened.error());
  const std::string cursor =
      std::to_string(opened->front().docs->front().at("cursor").at("id").to_number<std::int64_t>());
  // Kept for comparison, since a features command with oidReset would change this value if it
  // reached the server.
  const std::int32_t machine = peer_.oid_machine();
  peer_.clear_log();

  const std::string session = "lsid: {id: UUID('0123456789abcdef0123456789abcdef')}";
  struct Refused {
    std::string text;
    std::string reason;
  };
  // The reasons are of three kinds: the command itself acts on someone else's state, a read
  // command carries an argument that is not on its known list, or a pipeline ends in a stage that
  // writes.
  const Refused refused[] = {
      {"db.runCommand({killCursors: 'orders', cursors: [NumberLong(" + cursor + ")]})",
       "command killCursors acts on cursors, operations or sessions this run did not open"},
      {"db.runCommand({getMore: NumberLong(" + cursor + "), collection: 'orders'})",
       "command getMore acts on cursors, operations or sessions this run did not open"},
      {"db.adminCommand({killOp: 1, op: 4})",
       "command killOp acts on cursors, operations or sessions this run did not open"},
      {"db.adminCommand({endSessions: [{id: UUID('0123456789abcdef0123456789abcdef')}]})",
       "command endSessions acts on cursors, operations or sessions this run did not open"},
      {"db.adminCommand({features: 1, oidReset: true})",
       "command features with argument oidReset is not a known read"},
      {"db.adminCommand({hello: 1, speculativeAuthenticate: {saslStart: 1}})",
       "command hello with argument speculativeAuthenticate is not a known read"},
      {"db.runCommand({find: 'orders', " + session +
           ", txnNumber: NumberLong(1), startTransaction: true, autocommit: false})",
       "command find with argument lsid is not a known read"},
      {"db.runCommand({aggregate: 'orders', pipeline: [{$out: 'copy'}], cursor: {}})",
       "aggregate with $out / $merge writes"},
  };
  for (const auto& each : refused) {
    // Each refused command follows an ordinary find, so the empty log checked after the loop also
    // shows that no earlier statement slipped out.
    auto run = run_text(client_, "db.orders.find()\n" + each.text, RunOptions{0, 0, true});
    ASSERT_FALSE(run.has_value()) << each.text;
    EXPECT_EQ(engine_error_text(run.error()), "read-only: " + each.reason) << each.text;
  }
  EXPECT_TRUE(peer_.commands().empty());
  // Handshakes are read through their own accessor, so the empty command log alone would not rule
  // out a hello with this argument.
  for (const auto& handshake : peer_.handshakes()) {
    EXPECT_FALSE(handshake.contains("speculativeAuthenticate")) << handshake;
  }
  EXPECT_EQ(peer_.oid_machine(), machine);
  EXPECT_EQ(peer_.documents("shop", "copy").size(), 0u);

  const char* reads[] = {
      "db.adminCommand({features: 1})",
      "db.adminCommand('ping')",
      "db.runCommand({find: 'orders', filter: {n: {$lt: 3}}, sort: {n: -1}, maxTimeMS: 500})",
      "db.runCommand({aggregate: 'orders', pipeline: [{$match: {tag: 't1'}}], cursor: {}})",
      "db.runCommand({count: 'orders', query: {tag: 't2'}})",
      "db.runCommand({listCollections: 1, nameOnly: true})",
      "db.runCommand({dbStats: 1, scale: 1024})",
  };
  for (const char* text : reads) {
    auto run = run_text(client_, text, RunOptions{0, 0, true});
    ASSERT_TRUE(run.has_value()) << text << ": " << engine_error_text(run.error());
    EXPECT_FALSE(run->front().write) << text;
  }
  for (const char* name :
       {"features", "ping", "find", "aggregate", "count", "listCollections", "dbStats"}) {
    // The log was empty before the loop over the reads, so exactly one of each means every command
    // was sent once and none came from the refused runs.
    EXPECT_EQ(peer_.commands_named(name).size(), 1u) << name;
  }
  EXPECT_EQ(peer_.oid_machine(), machine);
}

TEST_F(MongoEngine, UseSwitchesTheDatabaseOfLaterStatements) {
  auto results = run_text(client_, "use reports\ndb.events.find()");
  ASSERT_TRUE(results.has_value());
  // The use statement has a result of its own, so the results stay in step with the statements and
  // the find's result is the second one.
  EXPECT_EQ((*results)[0].text, "switched to db reports");
  EXPECT_EQ(peer_.commands_named("find").at(0).at("$db"), "reports");
}

TEST_F(MongoEngine, ExplainNeverRunsTheWrite) {
  auto plan = run(mongo_explain_statement(client_, "", "db.orders.deleteMany({n: 1})"));
  ASSERT_TRUE(plan.has_value()) << engine_error_text(plan.error());
  EXPECT_FALSE(plan->write);
  EXPECT_EQ(plan->docs->front().at("queryPlanner").at("winningPlan").at("stage"), "COLLSCAN");
  // At this verbosity the server only plans the command and does not execute it, which is why
  // explaining a deleteMany counts as no write.
  EXPECT_EQ(peer_.commands_named("explain").at(0).at("verbosity"), "queryPlanner");
  EXPECT_TRUE(peer_.commands_named("delete").empty());
  EXPECT_EQ(peer_.documents("shop", "orders").size(), 25u);
}

TEST_F(MongoEngine, StructureBySampling) {
  peer_.add_documents("shop", "people",
                      {R"({"name": "a", "tags": [{"label": "x"}, {"label": "y"}], "_id": 1})",
                       R"({"_id": 2, "name": 5})", R"({"_id": 3})"});
  auto structure = run(mongo_describe(client_, "", "people"));
  ASSERT_TRUE(structure.has_value()) << engine_error_text(structure.error());
  const auto& answer = structure->as_object();
  EXPECT_EQ(answer.at("kind"), "collection");
  EXPECT_EQ(answer.at("sample"), 3);
  EXPECT_EQ(answer.at("rows"), 3);
  const auto& fields = answer.at("fields").as_array();
  EXPECT_EQ(fields.at(0).at("path"), "_id");
  EXPECT_EQ(fields.at(1).at("path"), "name");
  // Two of the three sampled documents have a name: 2 / 3, rounded to three places.
  EXPECT_EQ(fields.at(1).at("presence"), 0.667);
  // Fields of documents inside an array get a dotted path without an index, so both labels fall
  // under one entry.
  EXPECT_EQ(fields.at(3).at("path"), "tags.label");
  EXPECT_EQ(answer.at("indexes").at(0).at("name"), "_id_");
  // A server without search support does not fail the description; the error is put beside the
  // other answers.
  EXPECT_TRUE(answer.at("searchError").as_string().ends_with("(SearchNotEnabled)"));
  // The sample is capped at 1000 documents by the first stage; this collection has only three,
  // hence the sample of 3 above.
  EXPECT_EQ(peer_.commands_named("aggregate").at(0).at("pipeline").at(0).at("$limit"), 1000);
  auto missing = run(mongo_describe(client_, "", "nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "collection nothing not found");
}

TEST_F(MongoEngine, PreviewCountsWhatWritesTouch) {
  auto estimate = run(mongo_preview_write(
      client_, "",
      "db.orders.insertMany([{}, {}, {}])\ndb.orders.deleteMany({tag: 't0'})\ndb.orders.find()"));
  ASSERT_TRUE(estimate.has_value());
  // Three documents to insert plus nine with tag t0 make 12; the find adds nothing.
  EXPECT_EQ(*estimate, 12u);
  auto reads = run(mongo_preview_write(client_, "", "db.orders.find()"));
  ASSERT_TRUE(reads.has_value());
  // A text without writes has no estimate at all, which differs from a write that would touch zero
  // documents.
  EXPECT_EQ(*reads, std::nullopt);
}

TEST(MongoBrowse, FindStatementsCheckEveryBox) {
  // The hyphen keeps this name from being written after a dot, so getCollection is used. The
  // filter loses its outer spaces and the empty third box leaves no trace.
  FindBoxes boxes{"order-items", " {a: 1} ", "", "{n: -1}", 5, 20};
  EXPECT_EQ(mongo_find_statement(boxes),
            R"(db.getCollection("order-items").find({a: 1}).sort({n: -1}).skip(5).limit(20))");
  // A blank filter becomes an empty document, a skip of 0 is left out and a limit of 5000 is
  // lowered to 1000.
  boxes = FindBoxes{"orders", "", "  ", "", 0, 5000};
  EXPECT_EQ(mongo_find_statement(boxes), "db.orders.find({}).limit(1000)");
  // Zero is raised to 1, because the server takes a limit of 0 as no limit.
  boxes.limit = 0;
  EXPECT_EQ(mongo_find_statement(boxes), "db.orders.find({}).limit(1)");
  // As plain text this would close the find and add a drop of its own. Each box has to parse as
  // one value by itself, so the builder returns a Parse error.
  boxes.filter = "{}); db.orders.drop(); db.orders.find({";
  auto spliced = mongo_find_statement(boxes);
  ASSERT_FALSE(spliced.has_value());
  EXPECT_EQ(spliced.error().kind, EngineErrorKind::Parse);
  boxes.filter = "[1]";
  EXPECT_EQ(mongo_find_statement(boxes).error().text, "filter must be a document, got array");
  // Copied as typed, the comment would swallow the closing bracket and the limit after it. Parsing
  // the built text again shows that it is still one complete statement.
  boxes.filter = "{a: 1} // note";
  auto commented = mongo_find_statement(boxes);
  ASSERT_TRUE(commented.has_value());
  auto statements = parse_shell(*commented);
  ASSERT_TRUE(statements.has_value());
  EXPECT_EQ(statements->size(), 1u);
}

TEST(MongoBrowse, PipelineTextsMustBeLists) {
  EXPECT_TRUE(mongo_pipeline_text("[{$match: {a: 1}}]"));
  EXPECT_TRUE(mongo_pipeline_text("[]"));
  EXPECT_FALSE(mongo_pipeline_text("{$match: {}}"));
  // Unlike the filter box, a blank pipeline is not taken as empty; an empty one has to be written
  // as a pair of brackets.
  EXPECT_FALSE(mongo_pipeline_text("  "));
  EXPECT_FALSE(mongo_pipeline_text("[{$match: "));
}

} // namespace
} // namespace lanternix::engines
