// The request-line console without a server: reading, bodies, classification, the path
// functions and their normalisation, and bulk counts.
#include "base/json_text.hpp"
#include "engines/elastic/ops.hpp"
#include "engines/elastic/request.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

namespace json = boost::json;

// Console text goes through parse_es_requests, and the tests compare the method, path, statement
// text and body it yields, then pass requests on to classify_es for a label and a write verdict.
// only_request serves the tables whose rows hold one request: anything else records a failed
// expectation and returns an empty EsRequest, so a loop goes on to its next row. parse_failure is
// its counterpart for text that must be refused, and body_text flattens the body variant into one
// comparable string. The path functions and the bulk counter are called directly. The tests share
// no state and need no server.
EsRequest only_request(std::string_view text) {
  auto requests = parse_es_requests(text);
  EXPECT_TRUE(requests.has_value()) << (requests ? "" : engine_error_text(requests.error()));
  EXPECT_EQ(requests ? requests->size() : 0, 1u) << text;
  return requests && requests->size() == 1 ? requests->front() : EsRequest{};
}

// The leading tag keeps the variants apart, so one table column covers all three. A json body is
// serialised again, which drops its spacing and relaxed syntax, while ndjson is shown exactly as
// stored, trailing newline included.
std::string body_text(const EsRequest& request) {
  if (const auto* value = std::get_if<json::value>(&request.body)) {
    return "json " + base::to_json_text(*value);
  }
  if (const auto* ndjson = std::get_if<NdjsonText>(&request.body)) {
    return "ndjson " + ndjson->text;
  }
  return "none";
}

// If the text parses after all, this returns an empty string, so the caller's comparison fails too
// and error() is not read from a result that holds a value.
std::string parse_failure(std::string_view text) {
  auto requests = parse_es_requests(text);
  EXPECT_FALSE(requests.has_value()) << text;
  return requests ? "" : engine_error_text(requests.error());
}

TEST(EsRequests, ReadsRequestLinesAndBodies) {
  struct Case {
    std::string text;
    std::string method;
    std::string path;
    // Expected request.text: the normalised request line, then the body as typed. Comment lines
    // before the body, "#" lines inside it and trailing blank lines are gone; a blank line between
    // bulk lines stays.
    std::string statement;
    // Expected body_text result. In the first bulk row the blank line kept by the statement is
    // missing here, and each remaining line is compact and ends in a newline.
    std::string body;
  };
  // Some rows pin less visible rules. `_bulk_extra` is read as plain JSON, so the endpoint must
  // match as a whole segment. A regex literal becomes its pattern string and loses the `i` flag.
  // For `{a: 1, b: 2, a: 3}` the later value wins but the key keeps its first place.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so integers must not pass through
  // one.
  const std::vector<Case> cases = {
      {"get _search", "GET", "/_search", "GET /_search", "none"},
      {"GET /logs/_search {}", "GET", "/logs/_search", "GET /logs/_search\n{}", "json {}"},
      {"GET /logs/_search [1]", "GET", "/logs/_search", "GET /logs/_search\n[1]", "json [1]"},
      {"POST /logs/_search\n{\n  \"size\": 3\n}\n", "POST", "/logs/_search",
       "POST /logs/_search\n{\n  \"size\": 3\n}", "json {\"size\":3}"},
      {"PUT /logs\n   \n\t\n", "PUT", "/logs", "PUT /logs", "none"},
      {"GET /logs/_search\n{\n# a comment\n\"size\": 1}", "GET", "/logs/_search",
       "GET /logs/_search\n{\n\"size\": 1}", "json {\"size\":1}"},
      {"GET /logs/_search\n// skipped before the body\n{\"size\": 1}", "GET", "/logs/_search",
       "GET /logs/_search\n{\"size\": 1}", "json {\"size\":1}"},
      {"GET /logs/_search\n{size: 2, // relaxed\n}", "GET", "/logs/_search",
       "GET /logs/_search\n{size: 2, // relaxed\n}", "json {\"size\":2}"},
      {"POST /_bulk\n{\"index\": {\"_index\": \"a\"}}\n\n{ \"x\" : 1 }\n\n", "POST", "/_bulk",
       "POST /_bulk\n{\"index\": {\"_index\": \"a\"}}\n\n{ \"x\" : 1 }",
       "ndjson {\"index\":{\"_index\":\"a\"}}\n{\"x\":1}\n"},
      {"POST /logs/_bulk?refresh=true\n{delete: {_id: '1'}}", "POST", "/logs/_bulk?refresh=true",
       "POST /logs/_bulk?refresh=true\n{delete: {_id: '1'}}",
       "ndjson {\"delete\":{\"_id\":\"1\"}}\n"},
      {"POST /_msearch/template\n{}\n{}", "POST", "/_msearch/template",
       "POST /_msearch/template\n{}\n{}", "ndjson {}\n{}\n"},
      {"POST /logs/_bulk_extra\n{\"a\": 1}", "POST", "/logs/_bulk_extra",
       "POST /logs/_bulk_extra\n{\"a\": 1}", "json {\"a\":1}"},
      {"GET /logs/_search\n{\"query\": {\"regexp\": {\"f\": /ab+c/i}}}", "GET", "/logs/_search",
       "GET /logs/_search\n{\"query\": {\"regexp\": {\"f\": /ab+c/i}}}",
       "json {\"query\":{\"regexp\":{\"f\":\"ab+c\"}}}"},
      {"GET /logs/_search\n{a: 1, b: 2, a: 3}", "GET", "/logs/_search",
       "GET /logs/_search\n{a: 1, b: 2, a: 3}", "json {\"a\":3,\"b\":2}"},
      {"GET /logs/_search {\"n\": 9007199254740993}", "GET", "/logs/_search",
       "GET /logs/_search\n{\"n\": 9007199254740993}", "json {\"n\":9007199254740993}"},
      {"\r\n  head   logs  \r\n", "HEAD", "/logs", "HEAD /logs", "none"},
  };
  for (const auto& c : cases) {
    const EsRequest request = only_request(c.text);
    EXPECT_EQ(request.method, c.method) << c.text;
    EXPECT_EQ(request.path, c.path) << c.text;
    EXPECT_EQ(request.text, c.statement) << c.text;
    EXPECT_EQ(body_text(request), c.body) << c.text;
  }
}

// A line that reads as a request ends the one before it, with or without a blank line between. The
// "# note" line ends up in the text of neither neighbour.
TEST(EsRequests, SplitsTextIntoRequestsInOrder) {
  auto requests = parse_es_requests("GET /a\nGET /b\n\n# note\nPOST /b/_search\n{}\nPUT /c");
  ASSERT_TRUE(requests.has_value());
  // The size is asserted, not just expected, because at(3) below would throw on a shorter list.
  ASSERT_EQ(requests->size(), 4u);
  EXPECT_EQ(requests->at(0).text, "GET /a");
  EXPECT_EQ(body_text(requests->at(0)), "none");
  EXPECT_EQ(requests->at(1).text, "GET /b");
  EXPECT_EQ(requests->at(2).text, "POST /b/_search\n{}");
  EXPECT_EQ(requests->at(3).text, "PUT /c");

  // Text without any request is a success with an empty list, not a parse error.
  EXPECT_TRUE(parse_es_requests("").value().empty());
  EXPECT_TRUE(parse_es_requests("\n  \n# only a comment\n// and another\n").value().empty());
}

// Two error shapes are pinned. A bad request line is quoted with its outer spaces trimmed; a bad
// body is reported behind the request line it belongs to, so "parse error:" appears twice.
TEST(EsRequests, RefusesWhatIsNoRequest) {
  EXPECT_EQ(parse_failure("GET"), "parse error: expected `METHOD /path`, found GET");
  // Text after the path can be an inline body, as `{}` and `[1]` are in the first table, but
  // `size=1` is none, so the whole line is refused.
  EXPECT_EQ(parse_failure("  GET /logs/_search size=1"),
            "parse error: expected `METHOD /path`, found GET /logs/_search size=1");
  EXPECT_EQ(parse_failure("FETCH /logs"),
            "parse error: expected `METHOD /path`, found FETCH /logs");
  // The stray line after a request is its body, and the body does not read.
  EXPECT_TRUE(
      parse_failure("GET /a\nGET /logs/_search size=1").starts_with("parse error: GET /a: "));
  EXPECT_EQ(parse_failure("POST /logs/_doc\n{\"_id\": ObjectId(\"5f1d7a\")}"),
            "parse error: POST /logs/_doc: parse error: ObjectId() is not valid in a JSON body");
  EXPECT_EQ(parse_failure("POST /logs/_doc\n{\"x\": NaN}"),
            "parse error: POST /logs/_doc: parse error: NaN / Infinity are not JSON");
  // The first bulk line is fine and the second is not: one unreadable line refuses the whole
  // request.
  EXPECT_EQ(parse_failure("POST /_bulk\n{}\n{\"x\": Infinity}"),
            "parse error: POST /_bulk: parse error: NaN / Infinity are not JSON");
  // A "//" line after the first body line stays in the body; the relaxed reader takes comments.
  EXPECT_EQ(body_text(only_request("GET /a/_search\n{\n// kept\n\"size\": 1}")),
            "json {\"size\":1}");
}

// What is classified is what is sent: dot segments, escapes and repeated slashes are resolved
// when the request is read.
TEST(EsRequests, NormalisesPathsBeforeClassifying) {
  struct Case {
    std::string line;
    std::string path;
    std::string label;
    bool write;
  };
  // Escapes are decoded before dot segments are resolved: `/logs/_search/%2E%2E/_update_by_query`
  // first gets a `..`, which then removes `_search` and leaves a writing endpoint. `%2F` stays
  // encoded, since a decoded slash would split the segment. Escapes that stay get upper-case
  // digits, `..` at the root has no effect, and the query string is left as it is.
  const std::vector<Case> cases = {
      {"POST /logs/_search/../_doc", "/logs/_doc", "POST _doc", true},
      {"POST /_search/../logs/_doc/1", "/logs/_doc/1", "POST _doc", true},
      {"POST /logs/./_search", "/logs/_search", "POST _search", false},
      {"POST //logs///_search", "/logs/_search", "POST _search", false},
      {"POST /logs/%5Fdelete_by_query", "/logs/_delete_by_query", "POST _delete_by_query", true},
      {"POST /logs/_search/%2E%2E/_update_by_query", "/logs/_update_by_query",
       "POST _update_by_query", true},
      {"GET /../../_cat/indices", "/_cat/indices", "GET _cat", false},
      {"GET /logs-2024.*,metrics/_search?q=a/../_b", "/logs-2024.*,metrics/_search?q=a/../_b",
       "GET _search", false},
      {"PUT /my%20index/_doc/a%2Fb", "/my%20index/_doc/a%2Fb", "PUT _doc", true},
      {"GET /caf%c3%a9", "/caf%C3%A9", "GET index", false},
      {"DELETE /logs/..", "/", "DELETE /", true},
  };
  for (const auto& c : cases) {
    const EsRequest request = only_request(c.line);
    EXPECT_EQ(request.path, c.path) << c.line;
    // The statement text is built from the normalised path, so text and path cannot disagree.
    EXPECT_EQ(request.text, request.method + " " + c.path) << c.line;
    const StatementVerdict verdict = classify_es(request, nullptr);
    EXPECT_EQ(verdict.label, c.label) << c.line;
    EXPECT_EQ(verdict.write, c.write) << c.line;
  }
}

TEST(EsRequests, ClassifiesByMethodAndEndpoint) {
  struct Case {
    std::string line;
    std::string label;
    std::optional<std::string> reason; // none for a read
  };
  // A label is the method plus the underscored segment, `index` when the path has none, or `/` for
  // the root. The method alone does not decide: POST to `_search`, `_sql`, `_cat` or `_count` is a
  // read, while other POST rows write. POST `_mapping` has its own reason text, PUT `_mapping` the
  // general one.
  const std::vector<Case> cases = {
      {"GET /logs/_search", "GET _search", std::nullopt},
      {"GET /", "GET /", std::nullopt},
      {"HEAD /logs", "HEAD index", std::nullopt},
      {"POST /logs/_search?pretty", "POST _search", std::nullopt},
      {"POST /_sql?format=txt", "POST _sql", std::nullopt},
      {"POST /_cat/indices", "POST _cat", std::nullopt},
      {"POST /logs/_count", "POST _count", std::nullopt},
      {"PUT /logs", "PUT index", "PUT index writes"},
      {"DELETE /", "DELETE /", "DELETE / writes"},
      {"POST /logs/_mapping", "POST _mapping", "POST _mapping updates the mapping"},
      {"PUT /logs/_mapping", "PUT _mapping", "PUT _mapping writes"},
      {"POST /logs/_doc", "POST _doc", "POST _doc writes"},
      {"PATCH /logs", "PATCH index", "PATCH index writes"},
      {"POST /_bulk", "POST _bulk", "POST _bulk writes"},
      {"POST /logs/_refresh", "POST _refresh", "POST _refresh writes"},
  };
  for (const auto& c : cases) {
    const StatementVerdict verdict = classify_es(only_request(c.line), nullptr);
    EXPECT_EQ(verdict.label, c.label) << c.line;
    // The table needs no write column, because a verdict carries a reason exactly when it writes.
    EXPECT_EQ(verdict.write, c.reason.has_value()) << c.line;
    EXPECT_EQ(verdict.reason, c.reason) << c.line;
  }
}

// One writing statement makes the whole batch a write. Reads add no reason, and equal reasons are
// given once: the two PUTs share "PUT index writes", so three writes give two reasons, joined in
// statement order.
TEST(EsRequests, BatchGathersLabelsAndReasons) {
  auto batch = es_classify("GET /a/_search\nPUT /a\nPUT /b\nDELETE /a/_doc/1", nullptr);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->statements.size(), 4u);
  EXPECT_EQ(batch->statements[0], (ClassifiedStatement{"GET /a/_search", "GET _search", false}));
  EXPECT_EQ(batch->statements[3], (ClassifiedStatement{"DELETE /a/_doc/1", "DELETE _doc", true}));
  EXPECT_TRUE(batch->write);
  EXPECT_EQ(batch->reason, "PUT index writes; DELETE _doc writes");

  auto reads = es_classify("GET /a/_search\nHEAD /a", nullptr);
  ASSERT_TRUE(reads.has_value());
  EXPECT_FALSE(reads->write);
  EXPECT_EQ(reads->reason, std::nullopt);
  // Text that does not parse yields the error alone, with no partial batch.
  EXPECT_EQ(es_classify("GET", nullptr).error().kind, EngineErrorKind::Parse);
}

TEST(EsRequests, PathFunctions) {
  EXPECT_EQ(strip_query("/a/_search?q=x?y"), "/a/_search");
  // Empty segments from repeated or trailing slashes are dropped, and so is the query. The result
  // holds string_views, which own no text.
  EXPECT_EQ(es_path_segments("//a//b/?x"), (std::vector<std::string_view>{"a", "b"}));
  // The underscored part inside the query must not be taken for the endpoint.
  EXPECT_EQ(es_endpoint("/logs-*/_search?q=a/_b"), "_search");
  EXPECT_EQ(es_endpoint("/logs"), std::nullopt);
  // A path that starts with an endpoint has no target; otherwise the target is the first segment,
  // as in the next line.
  EXPECT_EQ(es_target("/_cat/indices"), std::nullopt);
  EXPECT_EQ(es_target("/logs/_doc/other"), "logs");
  EXPECT_EQ(es_path_encode("logs-2024.*,metrics"), "logs-2024.*,metrics");
  // The slash is encoded as well, so this function takes one segment, never a whole path.
  // Wildcards and commas pass, which keeps index patterns working.
  EXPECT_EQ(es_path_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(es_path_encode("\xC3\xA9"), "%C3%A9");
  // `%` itself is encoded, so a name must be encoded once only: `a%20b` would turn into `a%2520b`.
  EXPECT_EQ(es_path_encode("?#%+"), "%3F%23%25%2B");
  EXPECT_EQ(es_path_encode(""), "");
}

// A line counts when it is an object whose single member is named like an action. In the second
// text the `index` line has two members and `not json` does not parse, which leaves `update` and
// `create`; the last line counts without a newline.
TEST(EsRequests, CountsBulkActions) {
  EXPECT_EQ(
      count_bulk_actions("{\"index\":{\"_id\":\"1\"}}\n{\"a\":1}\n{\"delete\":{\"_id\":\"2\"}}\n"),
      2u);
  EXPECT_EQ(
      count_bulk_actions("{\"index\":{},\"x\":1}\nnot json\n{\"update\":{}}\n{\"create\":{}}"), 2u);
  EXPECT_EQ(count_bulk_actions(""), 0u);
  // A document line that happens to have one member named like an action counts too: the
  // counter reads lines, not pairs.
  EXPECT_EQ(count_bulk_actions("{\"index\":{}}\n{\"delete\":\"x\"}\n"), 2u);
}

} // namespace
} // namespace lanternix::engines
