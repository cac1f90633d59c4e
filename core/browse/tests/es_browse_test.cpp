// The Elasticsearch index browser: the search form read from its parameters and its summary
// line; then, against the Elasticsearch stand-in, a connection saved in a protected environment,
// opened, run through the write gate and browsed through the core's methods, with the history
// row every search leaves, failed ones included.
#include "core/browse/es_browse_form.hpp"
#include "core/tests/gate_fixture.hpp"
#include "testing/peers/elastic/es_standin.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
using base::to_json_text;

// "index|text|field=value,...|field desc|size|from" of a read form.
std::string form_text(const engines::EsSearchRequest& request) {
  std::string filters;
  // Filters keep the order in which they were read, so the expected texts check the order too.
  for (const auto& [field, value] : request.filters) {
    filters += (filters.empty() ? "" : ",") + field + "=" + value;
  }
  // A form without a sort prints the bare word, while a sorted one ends in a direction, so the two
  // cannot be mistaken for each other.
  std::string sort = "score";
  if (request.sort) {
    sort = request.sort->first + (request.sort->second ? " desc" : " asc");
  }
  return request.index + "|" + request.text + "|" + filters + "|" + sort + "|" +
         std::to_string(request.size) + "|" + std::to_string(request.from);
}

TEST(EsSearchForm, ReadsTheFormAndDropsWhatIsMalformed) {
  struct Case {
    std::string params;
    // The upper bound for size, given beside the parameters. A size of 7 reads as 5 under a cap of
    // 5, and as 1 under a cap of 0, because the lower bound of one wins over the cap.
    std::uint64_t max_rows;
    std::string form;
  };
  // A size that is absent, negative, fractional or text falls back to 20, while a readable one is
  // brought into range: 0 becomes 1 and 50000 becomes 10000. A sort needs a text and then a
  // boolean, and a third element is ignored; a filter with a third element is malformed.
  const std::vector<Case> cases = {
      {"{}", 10000, "*|||score|20|0"},
      {R"({"index":"","text":"","size":0,"from":40})", 10000, "*|||score|1|40"},
      {R"({"index":"logs","text":"timeout","filters":[["level","error"],["host","a b"]]})", 10000,
       "logs|timeout|level=error,host=a b|score|20|0"},
      // One bad pair drops every filter.
      {R"({"filters":[["level","error"],["bad"]]})", 10000, "*|||score|20|0"},
      {R"({"filters":[["level","error"],["n",1]]})", 10000, "*|||score|20|0"},
      {R"({"filters":[["level","error","x"]]})", 10000, "*|||score|20|0"},
      {R"({"filters":"level=error"})", 10000, "*|||score|20|0"},
      {R"({"sort":["ts",true]})", 10000, "*|||ts desc|20|0"},
      {R"({"sort":["ts",false,"ignored"]})", 10000, "*|||ts asc|20|0"},
      {R"({"sort":["ts"]})", 10000, "*|||score|20|0"},
      {R"({"sort":[1,true]})", 10000, "*|||score|20|0"},
      {R"({"sort":["ts","desc"]})", 10000, "*|||score|20|0"},
      {R"({"size":50000,"from":-1})", 10000, "*|||score|10000|0"},
      {R"({"size":7})", 5, "*|||score|5|0"},
      {R"({"size":-3})", 10000, "*|||score|20|0"},
      {R"({"size":2.5,"from":"5"})", 10000, "*|||score|20|0"},
      {R"({"size":7})", 0, "*|||score|1|0"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(form_text(es_search_form(json::parse(each.params), each.max_rows)), each.form)
        << each.params << " with maxRows " << each.max_rows;
  }
}

// The summary is written from the form as read, not from the raw parameters, so a filter list
// dropped for one bad pair shows up as a plain "*". That star stands in for missing text only, and
// filters still follow it, as in "* x=1 y=2".
TEST(EsSearchForm, SummarisesTheSearchForTheHistory) {
  struct Case {
    std::string params;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {R"({"index":"logs","text":"timeout","filters":[["level","error"]]})",
       "GET /logs/_search  q=timeout level=error"},
      {R"({"index":"logs"})", "GET /logs/_search  *"},
      {"{}", "GET /*/_search  *"},
      {R"({"index":"logs","filters":[["level","error"],["bad"]]})", "GET /logs/_search  *"},
      {R"({"index":"a,b","filters":[["x","1"],["y","2"]]})", "GET /a,b/_search  * x=1 y=2"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(es_search_summary(es_search_form(json::parse(each.params), 10000)), each.summary)
        << each.params;
  }
}

struct EsBrowseTest : GateFixture {
  EsBrowseTest() {
    peer.create_index("logs", R"({"properties":{"level":{"type":"keyword"},)"
                              R"("message":{"type":"text"},"n":{"type":"long"}}})");
    peer.add_document("logs", "1", R"({"level":"error","message":"timeout talking to db","n":1})");
    peer.add_document("logs", "2", R"({"level":"info","message":"timeout then fine","n":2})");
    peer.add_document("logs", "3", R"({"level":"error","message":"disk full","n":3})");
  }

  std::string save_elastic() {
    // The text is a run of object members without braces. The port comes last because its number
    // is known only at run time.
    return save_conn(R"("name":"search","kind":"elastic","host":"127.0.0.1","tls":"disable",)"
                     R"("port":)" +
                         std::to_string(peer.port()),
                     "");
  }

  // The members argument is JSON text without braces or a leading comma. The comma is added only
  // when there are members, so an empty argument still gives valid JSON holding just connId.
  std::string params(const std::string& id, const std::string& members) {
    return R"({"connId":)" + json_quoted(id) + (members.empty() ? "" : "," + members) + "}";
  }

  // The ids of a search's hits, in order.
  static std::string hit_ids(const json::value& answer) {
    std::string ids;
    for (const auto& hit : answer.at("hits").as_array()) {
      ids += (ids.empty() ? "" : " ") + std::string(hit.at("_id").as_string());
    }
    return ids;
  }

  lanternix::testing::EsStandIn peer;
};

// Takes one connection through opening, reading, a confirmed write, the index list and searching.
// The order matters: the confirmed write adds a fourth document, so the counts before it are 3 and
// the totals after it are 4.
TEST_F(EsBrowseTest, AnElasticConnectionOpensRunsThroughTheGateAndSearches) {
  new_env("prod", true);
  const std::string id = save_elastic();

  json::value opened = ok("conn.open", params(id, ""));
  EXPECT_EQ(opened.at("info").at("account"), "read");
  EXPECT_EQ(to_json_text(opened.at("databases")), "[]");
  // No databases are reported for this engine; its indices are listed as objects instead, with the
  // document count as rows.
  json::value objects = ok("conn.objects", params(id, ""));
  ASSERT_EQ(objects.as_array().size(), 1u);
  EXPECT_EQ(objects.at(0).at("name"), "logs");
  EXPECT_EQ(objects.at(0).at("rows"), 3);

  auto read = run(id, "GET /logs/_search");
  ASSERT_TRUE(read) << error_text(read);
  EXPECT_EQ(read->at("account"), "read");
  EXPECT_EQ(read->at("results").at(0).at("rows").as_array().size(), 3u);

  // A write in a protected environment runs only once the person confirms it.
  const std::string write = "PUT /logs/_doc/4\n{\"level\":\"warn\",\"message\":\"slow\",\"n\":4}";
  auto asked = run(id, write);
  ASSERT_FALSE(asked);
  ASSERT_EQ(asked.error().code, "needs_confirm") << error_text(asked);
  EXPECT_EQ(asked.error().data->at("protected"), true);
  EXPECT_EQ(peer.documents("logs").size(), 3u);
  const std::string token(asked.error().data->at("token").as_string());
  // The same statement goes back with the token, and here the confirmation also carries the
  // environment's name.
  auto wrote =
      run(id, write, R"("confirm":{"token":)" + json_quoted(token) + R"(,"envName":"prod"})");
  ASSERT_TRUE(wrote) << error_text(wrote);
  EXPECT_EQ(wrote->at("account"), "write");
  EXPECT_EQ(peer.documents("logs").size(), 4u);

  json::value indices = ok("es.indices", params(id, ""));
  ASSERT_EQ(indices.as_array().size(), 1u);
  EXPECT_EQ(indices.at(0).at("name"), "logs");
  EXPECT_EQ(indices.at(0).at("docs"), 4);
  // A pattern that matches no index gives an empty list, not an error.
  EXPECT_EQ(to_json_text(ok("es.indices", params(id, R"("pattern":"nothing*")"))), "[]");

  // The text alone matches documents 1 and 2, the filter alone 1 and 3, so both must be applied
  // for 1 to come back by itself. Document 4 matches neither.
  json::value found = ok("es.search", params(id, R"("tabId":"t9","index":"logs","text":"timeout",)"
                                                 R"("filters":[["level","error"]])"));
  EXPECT_EQ(hit_ids(found), "1");
  EXPECT_EQ(found.at("statement"), "GET /logs/_search  q=timeout level=error");
  EXPECT_EQ(found.at("total"), 1);
  // The third word is 1 for success and the fourth is the count. A failed search has 0 and NULL
  // there, followed by its message.
  EXPECT_EQ(history_of("GET /logs/_search  q=timeout level=error"),
            std::vector<std::string>{"personal ui 1 1 NULL NULL"});

  // By n descending the order is 4 3 2 1. Skipping one and taking three leaves 3 2 1, while the
  // total still counts all four matches.
  json::value sorted =
      ok("es.search", params(id, R"("index":"logs","sort":["n",true],"size":3,"from":1)"));
  EXPECT_EQ(hit_ids(sorted), "3 2 1");
  EXPECT_EQ(sorted.at("total"), 4);
}

TEST_F(EsBrowseTest, MalformedFiltersAndASizeOfZeroStillSearch) {
  new_env("dev", false);
  const std::string id = save_elastic();

  json::value unfiltered =
      ok("es.search", params(id, R"("index":"logs","filters":[["level","error"],["bad"]])"));
  EXPECT_EQ(hit_ids(unfiltered), "1 2 3");
  EXPECT_EQ(unfiltered.at("statement"), "GET /logs/_search  *");
  EXPECT_EQ(history_of("GET /logs/_search  *"),
            std::vector<std::string>{"personal ui 1 3 NULL NULL"});

  // The search above went to the same path, so without clearing the log the count of requests
  // below would be 2.
  peer.clear_log();
  json::value one = ok("es.search", params(id, R"("index":"logs","size":0)"));
  EXPECT_EQ(one.at("hits").as_array().size(), 1u);
  EXPECT_EQ(one.at("total"), 3);
  auto searches = peer.requests_to("/logs/_search");
  ASSERT_EQ(searches.size(), 1u);
  // One hit in the answer could also come from cutting a longer result, so the body that was sent
  // is checked to show that the size was raised to 1 beforehand.
  EXPECT_EQ(json::parse(searches[0].body).at("size"), 1);
}

TEST_F(EsBrowseTest, EveryFailedSearchLeavesOneErrorRow) {
  // PostgreSQL serves here only as a connection of the wrong engine, for the second half of the
  // test.
  auto* pg = test::postgres();
  CONN_SERVER_OR_SKIP(pg);
  new_env("dev", false);
  const std::string id = save_elastic();
  // The canned 500 makes the search fail at the server, after the request has been accepted and
  // sent.
  peer.answer("POST", "/broken/_search",
              lanternix::testing::EsStandInAnswer{
                  .status = 500,
                  .body = R"({"error":{"root_cause":[{"type":"boom","reason":"shard failed"}],)"
                          R"("type":"boom","reason":"shard failed"},"status":500})"});

  RpcError failed = failure("es.search", params(id, R"("index":"broken")"));
  EXPECT_EQ(failed.code, "query");
  // The expected row is built from the returned error, so the history must hold the same message
  // that the caller got.
  EXPECT_EQ(history_of("GET /broken/_search  *"),
            std::vector<std::string>{"personal ui 0 NULL " + failed.message + " NULL"});

  const std::string tables = save_postgres(*pg);
  EXPECT_EQ(error_text(call_raw("es.search", params(tables, ""))),
            "unsupported: es_search is not available for postgres");
  // With no index in the request the summary names "*". The row keeps the message without the
  // "unsupported" code that error_text puts in front.
  EXPECT_EQ(history_of("GET /*/_search  *"),
            std::vector<std::string>{"personal ui 0 NULL es_search is not available for postgres "
                                     "NULL"});
  EXPECT_EQ(error_text(call_raw("es.indices", params(tables, ""))),
            "unsupported: es_indices is not available for postgres");

  // Requests refused before a search is decided leave no row.
  EXPECT_EQ(error_text(call_raw("es.search", R"({"index":"refused"})")),
            "bad_request: missing connId");
  EXPECT_EQ(error_text(call_raw("es.search", params("no-such-conn", R"("index":"refused")"))),
            "not_found: Connection not found");
  // Both refused requests name an index that is used nowhere else in the test, so one empty lookup
  // covers them both.
  EXPECT_TRUE(history_of("GET /refused/_search  *").empty());
}

} // namespace
} // namespace lanternix::core::test
