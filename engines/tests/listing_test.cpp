// Listing and DESCRIBE dispatched by engine kind: the JSON form of a listing, and the MongoDB
// (against its wire-protocol stand-in) and Redis (against a real server) answers as the engine
// operations give them.
#include "base/json_text.hpp"
#include "engines/engine.hpp"
#include "engines/listing.hpp"
#include "engines/mongo/tests/mongo_test_util.hpp"
#include "engines/redis/tests/redis_test_util.hpp"
#include "engines/structure.hpp"
#include "testing/harness/redis_server.hpp"
#include "testing/peers/mongo/mongo_standin.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using redis_test::run;

// The text is compared whole, so the order of the records, the order of the keys and the form of
// each number are all held fixed. The keys of `extra` come out as they were put in, "engine"
// before "comment", and a null value there is kept, not dropped.
TEST(ObjectsJson, WritesEveryRecordInKeyOrderWithUnknownRowsAsNull) {
  ObjectInfo table;
  table.name = "orders";
  table.kind = "table";
  table.rows = 12;
  table.extra["engine"] = "InnoDB";
  table.extra["comment"] = nullptr;
  // `rows` is left unset here and must be written as null: an unknown count is not a count of 0.
  ObjectInfo view;
  view.name = "open_orders";
  view.kind = "view";
  ObjectInfo huge;
  huge.name = "events";
  huge.kind = "table";
  // The largest 64-bit unsigned value is written as quoted text, while 12 stays a number. A JSON
  // reader that holds numbers as doubles would round it to 18446744073709551616.
  huge.rows = 18446744073709551615u;
  EXPECT_EQ(base::to_json_text(objects_json({table, view, huge})),
            R"([{"name":"orders","kind":"table","rows":12,"extra":{"engine":"InnoDB",)"
            R"("comment":null}},{"name":"open_orders","kind":"view","rows":null,"extra":{}},)"
            R"({"name":"events","kind":"table","rows":"18446744073709551615","extra":{}}])");
  EXPECT_EQ(objects_json({}), json::array());
}

// The collections are added as orders, audit and must be listed as audit, orders, so the listing
// does not follow the order of creation. The row counts, 1 and 2, are the numbers of documents put
// in above.
TEST(MongoListing, ListsCollectionsWithTheirTypeAndDescribesThem) {
  testing::MongoStandIn peer;
  peer.add_documents("shop", "orders", {R"({"_id": 1, "n": 1})", R"({"_id": 2, "n": 2})"});
  peer.add_documents("shop", "audit", {R"({"_id": 1})"});
  auto engine = run(connect(test::mongo_standin_params(peer)));
  ASSERT_TRUE(engine) << engine_error_text(engine.error());

  auto databases = run(list_databases(*engine));
  ASSERT_TRUE(databases);
  EXPECT_EQ(*databases, std::vector<std::string>{"shop"});

  auto objects = run(list_objects(*engine, ""));
  ASSERT_TRUE(objects) << engine_error_text(objects.error());
  EXPECT_EQ(base::to_json_text(objects_json(*objects)),
            R"([{"name":"audit","kind":"collection","rows":1,"extra":{"type":"collection"}},)"
            R"({"name":"orders","kind":"collection","rows":2,"extra":{"type":"collection"}}])");

  auto orders = run(describe_object(*engine, "", "orders"));
  ASSERT_TRUE(orders) << engine_error_text(orders.error());
  EXPECT_EQ(orders->at("kind"), "collection");
  // A collection that does not exist is an error naming it, not an empty description, so a caller
  // can tell the two apart.
  auto missing = run(describe_object(*engine, "", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), query_error("collection nope not found"));
}

testing::SharedServer<testing::RedisServer> shared_redis(testing::RedisOptions{});

TEST(RedisListing, ListsNumberedDatabasesNoObjectsAndSummarisesTheKeyspace) {
  auto server = shared_redis.get();
  if (!server) {
    // The test has to end here when there is no server, since the next line dereferences the
    // result to reach the port.
    LANTERNIX_SKIP_OR_FAIL(server.error());
  }
  auto engine = run(connect(redis_test::loopback_params((*server)->port())));
  ASSERT_TRUE(engine) << engine_error_text(engine.error());

  auto databases = run(list_databases(*engine));
  ASSERT_TRUE(databases);
  // Databases are numbered from 0, so 16 of them end at "15". The size is asserted first because
  // `front` and `back` on an empty vector are undefined.
  ASSERT_EQ(databases->size(), 16u);
  EXPECT_EQ(databases->front(), "0");
  EXPECT_EQ(databases->back(), "15");

  // Keys are not listed as objects: the call succeeds with an empty list and does not fail as
  // unsupported.
  auto objects = run(list_objects(*engine, "3"));
  ASSERT_TRUE(objects);
  EXPECT_TRUE(objects->empty());

  // The answer describes the whole keyspace, whatever object name is given. The database goes in
  // as the text "3" and comes back as the number 3.
  auto summary = run(describe_object(*engine, "3", "ignored"));
  ASSERT_TRUE(summary) << engine_error_text(summary.error());
  EXPECT_EQ(summary->at("kind"), "keyspace");
  EXPECT_EQ(summary->at("db"), 3);
  // Database text that is no number is refused with an error quoting it; it does not fall back to
  // database 0.
  auto invalid = run(describe_object(*engine, "abc", ""));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), query_error("invalid redis db abc"));
}

} // namespace
} // namespace lanternix::engines
