// Which requests read: request lines of every class judged against the table of read routes, and
// the one door of the read paths against the Elasticsearch and OpenSearch stand-ins.
#include "engines/elastic/ops.hpp"
#include "engines/elastic/read_routes.hpp"
#include "engines/elastic/request.hpp"
#include "engines/elastic/tests/es_test_util.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using es_test::client_for;
using es_test::error_text;
using es_test::run;
using testing::EsStandIn;
using testing::EsStandInOptions;

struct Judged {
  std::string text;
  std::optional<std::string> reason; // none for a read
};

void expect_judged(const std::vector<Judged>& cases) {
  for (const auto& c : cases) {
    auto requests = parse_es_requests(c.text);
    ASSERT_TRUE(requests.has_value()) << c.text;
    ASSERT_EQ(requests->size(), 1u) << c.text;
    const StatementVerdict verdict = classify_es(requests->front(), nullptr);
    EXPECT_EQ(verdict.write, c.reason.has_value()) << c.text;
    EXPECT_EQ(verdict.reason, c.reason) << c.text;
  }
}

TEST(EsReadRoutes, APathThatGoesOnPastAReadEndpointWrites) {
  expect_judged({
      {"GET /_search/_doc/1", "GET /_search/_doc/1 matches no read route"},
      {"POST /_count/logs/_bulk\n{\"delete\":{\"_id\":\"1\"}}",
       "POST /_count/logs/_bulk matches no read route"},
      {"GET /logs/_search/_delete_by_query", "GET /logs/_search/_delete_by_query matches no "
                                             "read route"},
      {"POST /_cat/indices/_doc/1 {}", "POST /_cat/indices/_doc/1 matches no read route"},
      {"GET /logs/_doc/1/_update {}", "GET _doc writes"},
      {"GET /_search/scroll/x/_delete", "GET /_search/scroll/x/_delete matches no read route"},
      // A scroll this connection did not open is another client's (es_opened_ids_test).
      {"POST /_search/scroll {\"scroll\":\"1m\",\"scroll_id\":\"x\"}",
       "POST _search continues a scroll this connection did not open"},
  });
}

// Escapes, dot segments and repeated slashes are resolved before the judgement, as the request
// goes out.
TEST(EsReadRoutes, SpellingsOfAPathAreJudgedAsTheyAreSent) {
  expect_judged({
      {"GET /logs/%5Fupdate/1 {\"doc\":{}}", "GET _update writes"},
      {"GET /%6Cogs/_delete_by_query", "GET _delete_by_query writes"},
      {"GET /logs/_search/../_update_by_query", "GET _update_by_query writes"},
      {"GET /logs/_count/%2e%2E/_bulk", "GET _bulk writes"},
      {"GET //logs//_delete_by_query", "GET _delete_by_query writes"},
      {"GET /logs/./_search/.././../_bulk", "GET _bulk writes"},
      // An escaped slash stays inside its segment, on the server too.
      {"GET /logs/_search%2F..%2F_bulk", "GET _search%2F..%2F_bulk writes"},
      // Decoded once, as the server decodes: an escaped escape names no endpoint.
      {"GET /logs/%255Fsearch", "GET index writes"},
      {"GET //logs//_search//", std::nullopt},
      {"GET /%6Cogs/%5Fsearch", std::nullopt},
      {"GET /logs/_doc/a%2Fb", std::nullopt},
      // Route segments are compared case-sensitively, as the server's router does.
      {"GET /logs/_SEARCH", "GET _SEARCH writes"},
      {"get /logs/_search", std::nullopt},
  });
}

TEST(EsReadRoutes, AnyMethodToAWriteEndpointWrites) {
  expect_judged({
      {"GET /logs/_update/1 {\"doc\":{\"level\":\"x\"}}", "GET _update writes"},
      {"GET /logs/_delete_by_query {\"query\":{\"match_all\":{}}}", "GET _delete_by_query writes"},
      {"GET /logs/_bulk\n{\"index\":{\"_id\":\"9\"}}\n{\"a\":1}", "GET _bulk writes"},
      {"GET /logs/_doc {\"a\":1}", "GET _doc writes"},
      {"HEAD /logs/_refresh", "HEAD _refresh writes"},
      {"PUT /logs/_search {}", "PUT /logs/_search matches no read route"},
      {"DELETE /_search/scroll {\"scroll_id\":\"x\"}", "DELETE /_search/scroll matches no read "
                                                       "route"},
      {"POST /logs/_doc/1 {}", "POST _doc writes"},
      {"PATCH /logs/_doc/1", "PATCH _doc writes"},
  });
}

TEST(EsReadRoutes, ParametersThatMakeAReadActWrite) {
  expect_judged({
      {"GET /logs/_doc/1?refresh=true", "GET _doc with ?refresh writes"},
      {"GET /logs/_doc/1?x=1&REFRESH", "GET _doc with ?refresh writes"},
      {"GET /logs/_search?pipeline=p", "GET _search with ?pipeline writes"},
      {"GET /logs/_search?%72efresh=1", "GET _search with ?refresh writes"},
      {"GET /_msearch?source={}", "GET _msearch with ?source writes"},
      // Health only waits for the shards it names.
      {"GET /_cluster/health?wait_for_active_shards=1", std::nullopt},
      {"GET /logs/_search?source={}&q=a", std::nullopt},
  });
}

TEST(EsReadRoutes, EveryLineOfAMultiSearchIsChecked) {
  expect_judged({
      {"POST /_msearch\n{}\n{\"query\":{\"match_all\":{}}}\n{\"index\":\"logs\"}\n{}",
       std::nullopt},
      {"POST /_msearch/template\n{\"index\":[\"a\",\"b\"]}\n{\"id\":\"t\"}", std::nullopt},
      {"POST /logs/_msearch\n{}\n{}\n{\"delete\":{\"_index\":\"logs\",\"_id\":\"1\"}}\n{}",
       "POST _msearch line 3 is not a search"},
      {"POST /_msearch\n{\"index\":{\"_index\":\"logs\",\"_id\":\"9\"}}\n{\"a\":1}",
       "POST _msearch line 1 is not a search"},
      {"POST /_msearch\n{\"index\":\"_bulk\"}\n{}", "POST _msearch line 1 is not a search"},
      {"POST /_msearch\n{}\n[1]", "POST _msearch line 2 is not a search"},
      {"GET /_msearch\n{\"index\":\"logs\",\"op_type\":\"create\"}\n{}",
       "GET _msearch line 1 is not a search"},
  });
}

TEST(EsReadRoutes, TheReadsStayReads) {
  expect_judged({
      {"GET /", std::nullopt},
      {"HEAD /logs", std::nullopt},
      {"GET /logs", std::nullopt},
      {"GET /_search", std::nullopt},
      {"POST /logs-*,metrics/_search?size=0 {\"aggs\":{}}", std::nullopt},
      {"GET /logs/_count", std::nullopt},
      {"GET /_mget {\"docs\":[]}", std::nullopt},
      {"GET /logs/_doc/1", std::nullopt},
      {"HEAD /logs/_doc/1", std::nullopt},
      {"GET /logs/_source/1", std::nullopt},
      {"GET /_cat/indices?format=json&h=index,health", std::nullopt},
      {"POST /_cat/indices", std::nullopt},
      {"GET /_cat", std::nullopt},
      {"GET /_cluster/health/logs", std::nullopt},
      {"GET /logs/_mapping", std::nullopt},
      {"GET /logs/_mapping/field/title", std::nullopt},
      {"GET /_settings", std::nullopt},
      {"GET /logs/_alias", std::nullopt},
      {"GET /_aliases", std::nullopt},
      {"GET /logs/_field_caps?fields=*", std::nullopt},
      {"POST /_all/_validate/query?explain=true {}", std::nullopt},
      {"GET /logs/_explain/1 {\"query\":{}}", std::nullopt},
      {"POST /_search/template {\"id\":\"t\"}", std::nullopt},
      {"POST /_render/template {\"source\":\"{}\"}", std::nullopt},
      {"POST /_sql?format=txt {\"query\":\"SELECT 1\"}", std::nullopt},
      {"POST /logs/_pit?keep_alive=1m", std::nullopt},
      {"POST /logs/_search/point_in_time?keep_alive=1m", std::nullopt},
      {"GET /_resolve/index/logs*", std::nullopt},
      {"GET /_nodes/stats", std::nullopt},
      {"GET /_tasks", std::nullopt},
      {"GET /_snapshot/backups/nightly", std::nullopt},
      {"GET /logs-*/_ilm/explain", std::nullopt},
  });
}

std::vector<EsStandInOptions> distributions() {
  EsStandInOptions open_search;
  open_search.version = "2.11.0";
  open_search.distribution = "opensearch";
  return {EsStandInOptions{}, open_search};
}

// A path of the route's shape: every name "logs", every id "1", one name for a list of names.
std::string route_path(std::string_view shape, std::string_view name = "logs") {
  std::string path(shape);
  for (const auto& [slot, value] : std::vector<std::pair<std::string, std::string_view>>{
           {"{names}", name}, {"{name}", name}, {"{id}", "1"}}) {
    for (std::size_t at = path.find(slot); at != std::string::npos; at = path.find(slot)) {
      path.replace(at, slot.size(), value);
    }
  }
  return path;
}

// Each row of the table reads in its own shape on its own methods, sent through the door; a
// write endpoint after it or in place of a name, another method, and a method the row does not
// name make it a write, and the stand-in, which writes whatever reaches it, receives none of them.
// An id takes any segment, as the server's router does.
TEST(EsReadRoutes, EveryRouteReadsInItsShapeAndNothingBesideItDoes) {
  EsStandIn peer;
  const EsClient client = client_for(peer);
  // The search context "1" that the routes continuing one name is this connection's own.
  client.opened->note_reply("/_async_search", boost::json::parse(R"({"id": "1"})"));
  const auto routes = es_read_routes();
  ASSERT_FALSE(routes.empty());
  for (const EsReadRoute& route : routes) {
    const std::string path = route_path(route.shape);
    std::vector<std::pair<std::string, std::string>> reads;
    std::vector<std::pair<std::string, std::string>> writes = {{"PUT", path},
                                                               {"DELETE", path},
                                                               {"PATCH", path},
                                                               {"GET", path + "/_update/1"},
                                                               {"POST", path + "/_update/1"}};
    (route.get ? reads : writes).emplace_back("GET", path);
    (route.get ? reads : writes).emplace_back("HEAD", path);
    (route.post ? reads : writes).emplace_back("POST", path);
    if (route.shape.find("{name") != std::string_view::npos) {
      writes.emplace_back(route.get ? "GET" : "POST", route_path(route.shape, "_bulk"));
    }
    for (const auto& [method, sent] : reads) {
      peer.clear_log();
      auto read = run(es_read(client, es_call(method, sent)));
      ASSERT_TRUE(read.has_value()) << method << " " << sent << ": " << error_text(read.error());
      ASSERT_EQ(peer.requests().size(), 1u) << method << " " << sent;
      EXPECT_EQ(peer.requests()[0].target, sent);
    }
    peer.clear_log();
    for (const auto& [method, sent] : writes) {
      auto refused = run(es_read(client, es_call(method, sent)));
      ASSERT_FALSE(refused.has_value()) << method << " " << sent << " read";
      EXPECT_EQ(refused.error().kind, EngineErrorKind::ReadOnly) << method << " " << sent;
    }
    EXPECT_TRUE(peer.requests().empty()) << route.shape;
  }
}

// The browsing calls, describe, explain and the write preview send through this door.
TEST(EsReadRoutes, TheReadDoorSendsOnlyWhatTheTableReads) {
  for (const auto& options : distributions()) {
    EsStandIn peer(options);
    peer.add_document("logs", "1", R"({"level":"info"})");
    const EsClient client = client_for(peer);

    peer.clear_log();
    auto read = run(es_read(client, es_call("GET", "/logs/_search/../_count")));
    ASSERT_TRUE(read.has_value()) << error_text(read.error());
    EXPECT_EQ(read->json->at("count"), 1);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].target, "/logs/_count");

    peer.clear_log();
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/logs/_update/1"},
                                                          {"POST", "/_search/../logs/_doc/2"},
                                                          {"GET", "/logs/%5Fbulk"}}) {
      auto refused =
          run(es_read(client, es_call(method, path, json::parse(R"({"doc":{"level":"x"}})"))));
      ASSERT_FALSE(refused.has_value()) << path;
      EXPECT_EQ(refused.error().kind, EngineErrorKind::ReadOnly) << path;
    }
    // Explain plans searches and counts only, not what merely names one on the way to a write.
    for (const char* text :
         {"GET /logs/_search/_delete_by_query {}", "GET /logs/_count?refresh=true"}) {
      auto plan = run(es_explain_statement(client, text));
      ASSERT_FALSE(plan.has_value()) << text;
      EXPECT_EQ(plan.error().kind, EngineErrorKind::Unsupported) << text;
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(peer.documents("logs").size(), 1u);
    EXPECT_EQ(peer.documents("logs")[0].second.at("level"), "info");
  }
}

} // namespace
} // namespace lanternix::engines
