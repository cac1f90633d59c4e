// Search contexts on the read paths: a request that continues a scroll, uses a point in time,
// reads an async search or continues an SQL cursor reads only when this connection's own replies
// opened that id; any other id, in the body, the query or the path, makes it a write.
#include "engines/elastic/opened_ids.hpp"
#include "engines/elastic/read_routes.hpp"
#include "engines/elastic/request.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace json = boost::json;

std::optional<std::string> reason_of(const std::string& line, const EsOpenedIds* opened) {
  auto requests = parse_es_requests(line);
  EXPECT_TRUE(requests && requests->size() == 1) << line;
  const EsRequest& request = requests->front();
  return es_write_reason(request.method, request.path, request.body, opened);
}

TEST(EsOpenedIds, ContextsOfOthersAreWritesAndTheConnectionsOwnRead) {
  EsOpenedIds own;
  own.note_reply("/logs/_search?scroll=1m", json::parse(R"({"_scroll_id": "s-own", "hits": {}})"));
  own.note_reply("/logs/_pit?keep_alive=1m", json::parse(R"({"id": "p-own"})"));
  own.note_reply("/logs/_search/point_in_time", json::parse(R"({"pit_id": "p-os"})"));
  own.note_reply("/logs/_async_search", json::parse(R"({"id": "a-own", "is_running": false})"));
  own.note_reply("/_sql?format=json", json::parse(R"({"rows": [], "cursor": "c-own"})"));
  own.note_reply("/_query/async", json::parse(R"({"id": "q-own"})"));
  struct Case {
    std::string own_line;   // names an id this connection opened
    std::string other_line; // the same with another client's id
    std::string reason;     // of the other
  };
  const Case cases[] = {
      {R"(POST /_search/scroll {"scroll": "1m", "scroll_id": "s-own"})",
       R"(POST /_search/scroll {"scroll": "1m", "scroll_id": "s-other"})",
       "POST _search continues a scroll this connection did not open"},
      {"GET /_search/scroll?scroll_id=s-own", "GET /_search/scroll?scroll_id=s-other",
       "GET _search continues a scroll this connection did not open"},
      {"GET /_search/scroll/s-own", "GET /_search/scroll/s-other",
       "GET _search continues a scroll this connection did not open"},
      {"GET /_search/scroll/s-own", "GET /_search/scroll/s%2Dother",
       "GET _search continues a scroll this connection did not open"},
      {R"(POST /_search {"pit": {"id": "p-own", "keep_alive": "1m"}})",
       R"(POST /_search {"pit": {"id": "p-other", "keep_alive": "1s"}})",
       "POST _search uses a point in time this connection did not open"},
      {R"(POST /logs/_search {"pit": {"id": "p-os"}})",
       R"(POST /logs/_search {"pit": {"id": "p"}})",
       "POST _search uses a point in time this connection did not open"},
      {"POST /_msearch\n{}\n{\"pit\": {\"id\": \"p-own\"}}",
       "POST /_msearch\n{}\n{\"pit\": {\"id\": \"x\"}}",
       "POST _msearch uses a point in time this connection did not open"},
      {"GET /_async_search/a-own?keep_alive=5d", "GET /_async_search/a-other?keep_alive=1s",
       "GET _async_search reads an async search this connection did not open"},
      {"GET /_async_search/status/a-own", "GET /_async_search/status/a-other",
       "GET _async_search reads an async search this connection did not open"},
      {"HEAD /_async_search/a-own", "HEAD /_async_search/a-other",
       "HEAD _async_search reads an async search this connection did not open"},
      {"GET /_query/async/q-own", "GET /_query/async/q-other",
       "GET _query reads an async search this connection did not open"},
      {"GET /_sql/async/a-own", "GET /_sql/async/../async/a-other",
       "GET _sql reads an async search this connection did not open"},
      {R"(POST /_sql {"cursor": "c-own"})", R"(POST /_sql {"cursor": "c-other"})",
       "POST _sql continues an SQL cursor this connection did not open"},
      {R"(POST /_search/template {"source": {"pit": {"id": "p-own"}}})",
       R"(POST /_search/template {"source": {"pit": {"id": "p-other", "keep_alive": "1s"}}})",
       "POST _search uses a point in time this connection did not open"},
      {"POST /_msearch/template\n{}\n{\"source\": {\"pit\": {\"id\": \"p-own\"}}}",
       "POST /_msearch/template\n{}\n{\"source\": \"{\\\"pit\\\": {{p}}}\", \"params\": {}}",
       "POST _msearch uses a point in time this connection did not open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(c.own_line, &own), std::nullopt) << c.own_line;
    EXPECT_EQ(reason_of(c.other_line, &own), c.reason) << c.other_line;
    // Without the connection's record no id is its own.
    EXPECT_TRUE(reason_of(c.own_line, nullptr)) << c.own_line;
  }
  // Searches that name no context stay reads.
  for (const char* line :
       {"POST /logs/_search?scroll=1m {\"size\": 1}", "POST /logs/_pit?keep_alive=1m",
        "POST /_async_search {\"query\": {\"match_all\": {}}}",
        "POST /_sql {\"query\": \"SELECT 1\"}", "GET /_search/point_in_time/_all",
        "POST /_search/template {\"source\": \"{\\\"size\\\": 1}\"}"}) {
    EXPECT_EQ(reason_of(line, nullptr), std::nullopt) << line;
  }
}

TEST(EsOpenedIds, OnlyRepliesThatOpenAContextAddIds) {
  EsOpenedIds own;
  // A document or a search hit named "id" opens nothing.
  own.note_reply("/logs/_doc/1", json::parse(R"({"id": "doc-id", "cursor": "c"})"));
  own.note_reply("/logs/_search", json::parse(R"({"id": "hit-id", "hits": {}})"));
  own.note_reply("/_async_search", json::parse(R"(["id", "a"])"));
  own.note_reply("/_async_search", json::parse(R"({"id": 7})"));
  for (const char* id : {"doc-id", "c", "hit-id", "a", "7"})
    EXPECT_FALSE(own.opened(id)) << id;
  // Any reply's scroll and point in time are the connection's.
  own.note_reply("/logs/_search", json::parse(R"({"_scroll_id": "s", "pit_id": "p"})"));
  EXPECT_TRUE(own.opened("s"));
  EXPECT_TRUE(own.opened("p"));
}

TEST(EsOpenedIds, TheOldestIdsAreForgottenFirst) {
  EsOpenedIds own;
  for (int i = 0; i < 5000; ++i)
    own.note_reply("/_async_search", json::value(json::object{{"id", "a" + std::to_string(i)}}));
  EXPECT_FALSE(own.opened("a0"));
  EXPECT_TRUE(own.opened("a4999"));
  EXPECT_TRUE(own.opened("a904"));
  EXPECT_FALSE(own.opened("a903"));
}

} // namespace
} // namespace lanternix::engines
