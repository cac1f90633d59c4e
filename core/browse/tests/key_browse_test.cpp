// The Redis key browser against a real redis-server: a connection saved, opened, run through
// the write gate and browsed through the core's methods; the page sizes the scan and the value
// page really send; the key count that fails without failing the page; the refusals.
#include "core/tests/gate_fixture.hpp"
#include "engines/engine.hpp"
#include "engines/redis/resp_conn.hpp"
#include "testing/harness/redis_server.hpp"
#include "testing/harness/test_server.hpp"

#include <boost/json/array.hpp>

namespace lanternix::core::test {
namespace {

namespace harness = lanternix::testing;
namespace json = boost::json;
using base::to_json_text;

// A user that may do everything but count the keys.
constexpr std::string_view no_count_user = "nocount";

harness::RedisServer* redis() {
  // The static holder is shared by the tests, so keys outlast the test that wrote them. The tests
  // that store keys therefore work in databases 0, 4 and 5 and flush theirs first. Redis applies
  // ACL rules from left to right, so -dbsize has to follow +@all; the other way round the count
  // would be granted again.
  static harness::SharedServer<harness::RedisServer> server(
      harness::RedisOptions{.acl_users = {harness::RedisAclUser{std::string(no_count_user), "",
                                                                "on ~* &* +@all -dbsize"}}});
  return harness::server_for_test(server);
}

// Saves connections to the shared server and can listen in with MONITOR, which lets a test check
// the arguments that were sent and not just the answers.
struct KeyBrowseTest : GateFixture {
  // The default user, which is the connection's one account.
  std::string save_redis(const harness::RedisServer& server) {
    return save_conn(R"("name":"cache","kind":"redis","host":"127.0.0.1","tls":"disable","port":)" +
                         std::to_string(server.port()),
                     "");
  }

  std::string save_no_count_user(const harness::RedisServer& server) {
    // The password is read back from the running server's user list, whose first entry is the user
    // declared in redis().
    return save_conn(R"("name":"limited","kind":"redis","host":"127.0.0.1","tls":"disable",)"
                     R"("readUser":"nocount","port":)" +
                         std::to_string(server.port()),
                     R"("readPassword":)" + json_quoted(server.acl_users().at(0).password));
  }

  // The members are JSON text without braces or a leading comma; an empty argument leaves an
  // object with connId alone.
  std::string params(const std::string& id, const std::string& members) {
    return R"({"connId":)" + json_quoted(id) + (members.empty() ? "" : "," + members) + "}";
  }

  // A second connection to the server that sees every command the server receives.
  std::unique_ptr<engines::RespConn> monitor(const std::string& id) {
    // The pooled handle only supplies the settings. Monitoring needs a connection of its own,
    // because after MONITOR the server streams commands down it. On failure the result is null
    // with the failure already recorded, so callers must check it before use.
    auto handle = pooled(id, std::nullopt, false);
    EXPECT_TRUE(handle.has_value());
    if (!handle) {
      return nullptr;
    }
    const auto& settings = *std::get<engines::RedisClient>(handle->engine->client).settings;
    // Waiting on the future blocks this thread, so another thread must be running the pool. The
    // wait also keeps the settings, which are held by reference, valid until the coroutine has
    // finished.
    auto conn =
        boost::asio::co_spawn(pool, engines::redis_connect(settings), boost::asio::use_future)
            .get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) {
      return nullptr;
    }
    std::unique_ptr<engines::RespConn> watching = std::move(*conn);
    const engines::RespArgs start{"MONITOR"};
    auto started = boost::asio::co_spawn(pool, engines::redis_roundtrip(*watching, start),
                                         boost::asio::use_future)
                       .get();
    // The OK reply is consumed here, so the next thing read from this connection is a monitored
    // command.
    EXPECT_TRUE(started && started->text == "OK");
    return watching;
  }

  // The lines the monitor saw up to the one holding `sentinel`.
  std::vector<std::string> seen_until(engines::RespConn& watching, std::string_view sentinel) {
    std::vector<std::string> lines;
    // The loop ends only at the sentinel or on a read error, so the caller must send a command
    // holding the sentinel before calling.
    for (;;) {
      // Limits are made anew for each line, so whatever one read does to them does not carry over
      // to the next.
      engines::ReadLimits limits = engines::internal_limits();
      auto line =
          boost::asio::co_spawn(pool, engines::resp_read(watching, limits), boost::asio::use_future)
              .get();
      if (!line) {
        ADD_FAILURE() << engines::engine_error_text(line.error());
        return lines;
      }
      // The sentinel's own line is left out of the result, and later lines stay unread on the
      // connection.
      if (line->text.find(sentinel) != std::string::npos) {
        return lines;
      }
      lines.push_back(line->text);
    }
  }
};

// What a monitored SCAN line asked for: "COUNT {n}", and " TYPE {t}" when it filtered.
std::string scan_request(const std::string& line) {
  // MONITOR prints each argument in quotes. In a line holding "COUNT" "700" the digits start right
  // after the mark and end at the next quote, which gives COUNT 700. A line without the mark
  // returns a text that equals no expected request, so the failed comparison shows the line
  // itself. Both marks are matched in upper case only.
  const std::string count_mark = R"("COUNT" ")";
  const auto count_at = line.find(count_mark);
  if (count_at == std::string::npos) {
    return "no count in " + line;
  }
  const auto digits = count_at + count_mark.size();
  std::string request = "COUNT " + line.substr(digits, line.find('"', digits) - digits);
  const std::string type_mark = R"("TYPE" ")";
  if (const auto type_at = line.find(type_mark); type_at != std::string::npos) {
    const auto word = type_at + type_mark.size();
    request += " TYPE " + line.substr(word, line.find('"', word) - word);
  }
  return request;
}

bool is_scan(const std::string& line) {
  // The quotes belong to the search, so HSCAN or SSCAN does not count as a scan. MONITOR shows the
  // name as the client spelled it, hence the two cases.
  return line.find(R"("SCAN")") != std::string::npos || line.find(R"("scan")") != std::string::npos;
}

TEST_F(KeyBrowseTest, ARedisConnectionOpensRunsThroughTheGateAndBrowses) {
  auto* server = redis();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  const std::string id = save_redis(*server);
  // The flush makes the exact counts below hold: these two keys and the greeting written later add
  // up to three.
  run_sql(id, "0", "FLUSHDB\nSET e2e:plain v1\nRPUSH e2e:list a b c");

  json::value opened = ok("conn.open", params(id, ""));
  EXPECT_EQ(opened.at("info").at("account"), "read");
  EXPECT_EQ(opened.at("databases").as_array().size(), 16u);
  EXPECT_EQ(opened.at("databases").at(15), "15");
  EXPECT_EQ(to_json_text(ok("conn.objects", params(id, R"("db":"0")"))), "[]");

  // Writes in a test environment are confirmed first while "confirm writes in test" is on.
  set_confirm_writes_in_test(true);
  const std::string write = "SET e2e:greeting hello EX 100";
  auto asked = run(id, write);
  ASSERT_FALSE(asked);
  ASSERT_EQ(asked.error().code, "needs_confirm") << error_text(asked);
  // The environment is not protected, so the question comes from the setting alone, and the token
  // is enough to confirm.
  EXPECT_EQ(asked.error().data->at("protected"), false);
  const std::string token(asked.error().data->at("token").as_string());
  auto wrote = run(id, write, R"("confirm":{"token":)" + json_quoted(token) + "}");
  ASSERT_TRUE(wrote) << error_text(wrote);
  EXPECT_EQ(wrote->at("account"), "write");
  auto read = run(id, "GET e2e:greeting");
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->at("account"), "read");
  EXPECT_EQ(read->at("results").at(0).at("rows").at(0).at(0), "hello");
  EXPECT_EQ(history_of(write), std::vector<std::string>{"personal ui 1 1 NULL NULL"});

  json::value page = ok("redis.scan", params(id, R"("pattern":"e2e:*","count":5000)"));
  std::vector<std::string> members;
  for (const auto& member : page.as_object()) {
    members.emplace_back(member.key());
  }
  // Boost.JSON objects keep insertion order, so this comparison fixes the order of the members as
  // well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"cursor", "keys", "scanned", "total", "elapsedMs"}));
  // Redis returns cursor 0 when a scan is complete, so this one page holds all the matching keys.
  EXPECT_EQ(page.at("cursor"), "0");
  EXPECT_EQ(page.at("scanned"), 3);
  EXPECT_EQ(page.at("total"), 3);
  EXPECT_TRUE(page.at("elapsedMs").is_number());
  // SCAN promises no order, so the keys are looked up by name.
  std::map<std::string, json::object> keys;
  for (const auto& key : page.at("keys").as_array()) {
    keys[std::string(key.at("key").as_string())] = key.as_object();
  }
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys["e2e:list"].at("type"), "list");
  // Redis answers -1 for a key without expiry. The greeting was set with EX 100, and its remaining
  // time is only checked to be positive because it is already running down.
  EXPECT_EQ(keys["e2e:list"].at("ttl"), -1);
  EXPECT_TRUE(keys["e2e:list"].at("size").is_number());
  EXPECT_EQ(keys["e2e:greeting"].at("type"), "string");
  EXPECT_GT(keys["e2e:greeting"].at("ttl").to_number<std::int64_t>(), 0);

  json::value lists = ok("redis.scan", params(id, R"("pattern":"e2e:*","type":"list")"));
  EXPECT_EQ(lists.at("keys").as_array().size(), 1u);
  EXPECT_EQ(lists.at("keys").at(0).at("key"), "e2e:list");

  json::value value = ok("redis.key", params(id, R"("key":"e2e:list")"));
  EXPECT_EQ(value.at("type"), "list");
  EXPECT_EQ(to_json_text(value.at("value")), R"(["a","b","c"])");
  EXPECT_EQ(ok("redis.key", params(id, R"("key":"e2e:greeting")")).at("value"), "hello");
}

TEST_F(KeyBrowseTest, ScanCountsAreKeptWithinTheirBoundsAndAllTypesFilterNothing) {
  auto* server = redis();
  CONN_SERVER_OR_SKIP(server);
  const std::string id = save_redis(*server);
  // Monitoring has to start before the first page, since MONITOR shows only commands that arrive
  // after it.
  auto watching = monitor(id);
  ASSERT_NE(watching, nullptr);

  struct Case {
    std::string members;
    std::string sent;
  };
  // Whole counts are brought into 10 to 5000, so 3 becomes 10 and 100000 becomes 5000. A negative,
  // fractional or text count is not clamped but replaced by the default of 200. The type "all" and
  // an empty type send no TYPE argument.
  const std::vector<Case> cases = {
      {R"("count":3)", "COUNT 10"},
      {R"("count":100000)", "COUNT 5000"},
      {R"("count":-5)", "COUNT 200"},
      {R"("count":2.5)", "COUNT 200"},
      {R"("count":"50")", "COUNT 200"},
      {R"("count":700,"type":"all")", "COUNT 700"},
      {R"("count":700,"type":"")", "COUNT 700"},
      {R"("type":"hash")", "COUNT 200 TYPE hash"},
  };
  for (const Case& each : cases) {
    // No test here stores keys in database 3, so each page needs a single SCAN and the monitored
    // lines pair up with the cases by position.
    ok("redis.scan", params(id, R"("db":"3","pattern":"nothing:*",)" + each.members));
  }
  // Sent after the last page has been answered, this marks where the monitored lines of interest
  // end.
  run_sql(id, "3", "ECHO scan-sentinel");
  std::vector<std::string> sent;
  std::size_t key_counts = 0;
  for (const std::string& line : seen_until(*watching, "scan-sentinel")) {
    if (is_scan(line)) {
      sent.push_back(scan_request(line));
    } else if (line.find(R"("DBSIZE")") != std::string::npos ||
               line.find(R"("dbsize")") != std::string::npos) {
      ++key_counts;
    }
  }
  EXPECT_EQ(key_counts, cases.size()) << "one key count a page";
  // The sizes must agree before the loop below indexes both lists together.
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i], cases[i].sent) << cases[i].members;
  }
}

TEST_F(KeyBrowseTest, KeyPagesHoldAtLeastOneAndAtMostFiveThousandItems) {
  auto* server = redis();
  CONN_SERVER_OR_SKIP(server);
  const std::string id = save_redis(*server);
  // One RPUSH stores i0 to i5999 in order, so the first item of a page tells its offset.
  std::string push = "FLUSHDB\nRPUSH big";
  for (int i = 0; i < 6000; ++i) {
    push += " i" + std::to_string(i);
  }
  run_sql(id, "4", push);

  struct Case {
    std::string members;
    std::size_t items;
    std::string first;
  };
  // A count of 0 is raised to 1 here, not to 10 as for a scan. From offset 5990 only 10 of the
  // 6000 items remain, although 50 were asked for. An offset given as text is read as 0.
  const std::vector<Case> cases = {
      {R"("count":0)", 1, "i0"},
      {"", 200, "i0"},
      {R"("count":-1)", 200, "i0"},
      {R"("count":100000)", 5000, "i0"},
      {R"("offset":5990,"count":50)", 10, "i5990"},
      {R"("offset":"10","count":2)", 2, "i0"},
  };
  for (const Case& each : cases) {
    json::value page =
        ok("redis.key", params(id, R"("db":"4","key":"big")" +
                                       (each.members.empty() ? "" : "," + each.members)));
    ASSERT_TRUE(page.at("value").is_array()) << each.members;
    EXPECT_EQ(page.at("value").as_array().size(), each.items) << each.members;
    EXPECT_EQ(page.at("value").at(0), each.first.c_str()) << each.members;
    // The total is the length of the whole list, whichever page was asked for.
    EXPECT_EQ(page.at("total"), 6000) << each.members;
  }
}

TEST_F(KeyBrowseTest, AKeyCountThatFailsLeavesThePageWithoutATotal) {
  auto* server = redis();
  CONN_SERVER_OR_SKIP(server);
  // The default user fills the database, and the user without DBSIZE then browses it.
  const std::string writer = save_redis(*server);
  run_sql(writer, "5", "FLUSHDB\nSET counted 1");
  const std::string id = save_no_count_user(*server);

  json::value page = ok("redis.scan", params(id, R"("db":"5")"));
  // Boost.JSON's at throws for an absent member, so total must be present and null.
  EXPECT_TRUE(page.at("total").is_null());
  EXPECT_EQ(page.at("keys").at(0).at("key"), "counted");
}

TEST_F(KeyBrowseTest, RefusesMissingParametersAndOtherEngines) {
  auto* server = redis();
  auto* pg = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  CONN_SERVER_OR_SKIP(pg);
  const std::string cache = save_redis(*server);
  const std::string tables = save_postgres(*pg);

  struct Case {
    std::string method;
    std::string params;
    std::string answer;
  };
  // A connId that is a number and a key that is null are refused as missing, just like absent
  // ones. The key request to PostgreSQL carries a valid key, so only the engine can be the reason
  // for its refusal.
  const std::vector<Case> cases = {
      {"redis.scan", R"({"db":"0"})", "bad_request: missing connId"},
      {"redis.key", R"({"connId":7,"key":"k"})", "bad_request: missing connId"},
      {"redis.key", params(cache, R"("key":null)"), "bad_request: missing key"},
      {"redis.scan", params("no-such-conn", ""), "not_found: Connection not found"},
      {"redis.scan", params(tables, ""), "unsupported: redis_scan is not available for postgres"},
      {"redis.key", params(tables, R"("key":"k")"),
       "unsupported: redis_key is not available for postgres"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(error_text(call_raw(each.method, each.params)), each.answer)
        << each.method << " " << each.params;
  }
}

} // namespace
} // namespace lanternix::core::test
