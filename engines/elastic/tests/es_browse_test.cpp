// Browsing: the search body as a table of requests, the search against the stand-in, index and
// alias listings, mappings, and the bulk writes of the search form.
#include "base/json_text.hpp"
#include "engines/elastic/browse.hpp"
#include "engines/elastic/run.hpp"
#include "engines/elastic/tests/es_test_util.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using es_test::client_for;
using es_test::error_text;
using es_test::run;
using testing::EsStandIn;

// The cases below depend on these pairs: title is a text field with a keyword subfield, message is
// a text field without one, and "unknown" and "nowhere" are absent.
const FieldTypes shop_types = {{"level", "keyword"},        {"message", "text"},
                               {"title", "text"},           {"title.keyword", "keyword"},
                               {"body", "match_only_text"}, {"count", "long"}};

// Members not set here keep the defaults of the request type; the "defaults" case pins what they
// produce, such as a size of 20 and the sort by score.
EsSearchRequest search(std::string text = "") {
  EsSearchRequest request;
  request.index = "logs";
  request.text = std::move(text);
  return request;
}

// Comparing serialised text also checks the order of members, which equality of Boost.JSON objects
// ignores.
std::string compact(const json::value& value) {
  return base::to_json_text(value);
}

// Compares the whole body for each form state. Apart from the sized, paged, sorted or filtered
// part, each case expects the same text as the default one, so a change to a shared piece shows up
// in many cases at once.
TEST(EsSearchBody, BuiltFromTheForm) {
  const std::string by_score = R"("sort":[{"_score":{"order":"desc"}},{"_doc":{"order":"asc"}}])";
  const std::string match_all = R"({"bool":{"must":[{"match_all":{}}],"filter":[]}})";
  struct Case {
    std::string name;
    EsSearchRequest request;
    std::string body;
  };
  // The size is brought into the range 1 to 10000: 0 is sent as 1 and 50000 as 10000.
  EsSearchRequest sized0 = search();
  sized0.size = 0;
  EsSearchRequest huge = search();
  huge.size = 50000;
  // The default body has no "from" member at all; an offset of 40 adds one between
  // track_total_hits and sort.
  EsSearchRequest paged = search();
  paged.from = 40;
  // The outer blanks are trimmed while the inner quotes survive, so the phrase reaches
  // query_string as a phrase.
  EsSearchRequest text = search("  timeout \"payment provider\"  ");
  // The second half of the pair means descending. Sorting on title moves to title.keyword because
  // the type map lists that subfield; level and the unmapped "nowhere" are sorted under their own
  // names. Each sort ends in _doc as the tie-break.
  EsSearchRequest on_title = search();
  on_title.sort = std::pair<std::string, bool>("title", true);
  EsSearchRequest on_level = search();
  on_level.sort = std::pair<std::string, bool>("level", false);
  EsSearchRequest on_unknown = search();
  on_unknown.sort = std::pair<std::string, bool>("nowhere", false);
  // Six filters give five clauses. The keyword and long fields become exact terms, the two text
  // types and the unmapped field become match_phrase, and the blank field name is dropped. The
  // value 42 stays the string it was typed as.
  EsSearchRequest filtered = search();
  filtered.filters = {{"level", "error"}, {"message", "disk full"}, {"body", "x"},
                      {"unknown", "7"},   {"  ", "dropped"},        {"count", "42"}};
  const std::vector<Case> cases = {
      {"defaults", search(),
       R"({"query":)" + match_all + R"(,"size":20,"track_total_hits":true,)" + by_score + "}"},
      {"size 0", sized0,
       R"({"query":)" + match_all + R"(,"size":1,"track_total_hits":true,)" + by_score + "}"},
      {"size 50000", huge,
       R"({"query":)" + match_all + R"(,"size":10000,"track_total_hits":true,)" + by_score + "}"},
      {"from 40", paged,
       R"({"query":)" + match_all + R"(,"size":20,"track_total_hits":true,"from":40,)" + by_score +
           "}"},
      {"text", text,
       R"({"query":{"bool":{"must":[{"query_string":{"query":"timeout \"payment provider\"","default_operator":"AND","lenient":true}}],"filter":[]}},"size":20,"track_total_hits":true,)" +
           by_score + "}"},
      {"sort on a text field", on_title,
       R"({"query":)" + match_all +
           R"(,"size":20,"track_total_hits":true,"sort":[{"title.keyword":{"order":"desc"}},{"_doc":{"order":"asc"}}]})"},
      {"sort on a keyword", on_level,
       R"({"query":)" + match_all +
           R"(,"size":20,"track_total_hits":true,"sort":[{"level":{"order":"asc"}},{"_doc":{"order":"asc"}}]})"},
      {"sort on an unknown field", on_unknown,
       R"({"query":)" + match_all +
           R"(,"size":20,"track_total_hits":true,"sort":[{"nowhere":{"order":"asc"}},{"_doc":{"order":"asc"}}]})"},
      {"filters", filtered,
       R"({"query":{"bool":{"must":[{"match_all":{}}],"filter":[{"term":{"level":"error"}},{"match_phrase":{"message":"disk full"}},{"match_phrase":{"body":"x"}},{"match_phrase":{"unknown":"7"}},{"term":{"count":"42"}}]}},"size":20,"track_total_hits":true,)" +
           by_score + "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(es_search_body(c.request, shop_types)), c.body) << c.name;
  }
}

TEST(EsSearchBody, ListedFields) {
  // A ".keyword" name is left out when its parent is a text field, as title is here. The next two
  // stay listed because their parent is a keyword field or is not in the map.
  EXPECT_FALSE(es_listed_field("title.keyword", shop_types));
  EXPECT_TRUE(es_listed_field("level.keyword", {{"level", "keyword"}}));
  EXPECT_TRUE(es_listed_field("other.keyword", shop_types));
  EXPECT_TRUE(es_listed_field(".keyword", {{"", "text"}}));
  EXPECT_TRUE(es_listed_field("title", shop_types));
}

// Nested levels indent by two spaces, empty objects and arrays stay on one line, and the quote
// inside a string is escaped again.
TEST(EsSearchBody, PrettyJson) {
  const json::value value = json::parse(R"({"a":[1,{"b":{}},[]],"c":"x\"y","d":null,"e":1.5})");
  EXPECT_EQ(es_pretty_json(value), "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    },\n"
                                   "    []\n  ],\n  \"c\": \"x\\\"y\",\n  \"d\": null,\n"
                                   "  \"e\": 1.5\n}");
  EXPECT_EQ(es_pretty_json(json::array{}), "[]");
}

// Searching "disk" with level error matches documents 1 and 4 only: 2 is a warning and 3 does not
// mention a disk. No document holds user.name, so a field list that contains it must come from the
// mapping.
void add_logs(EsStandIn& peer) {
  peer.create_index("logs", R"({"properties":{"level":{"type":"keyword"},
      "message":{"type":"text"},
      "title":{"type":"text","fields":{"keyword":{"type":"keyword"}}},
      "user":{"properties":{"name":{"type":"keyword"}}}}})");
  peer.add_document("logs", "1",
                    R"({"level":"error","message":"disk full on node a","title":"b"})");
  peer.add_document("logs", "2", R"({"level":"warn","message":"disk almost full","title":"a"})");
  peer.add_document("logs", "3", R"({"level":"error","message":"timeout","title":"c"})");
  peer.add_document("logs", "4",
                    R"({"level":"error","message":"disk full on node b","title":"d"})");
}

// Follows one search through both of its requests: the field types are fetched first, then shape
// the filter and sort of the search that is sent.
TEST(EsSearch, AgainstTheServer) {
  EsStandIn peer;
  add_logs(peer);
  const EsClient client = client_for(peer);
  // Empties the log so that the count of two requests below covers this search alone.
  peer.clear_log();
  EsSearchRequest request = search("disk");
  request.filters = {{"level", "error"}};
  request.sort = std::pair<std::string, bool>("title", true);
  // One hit is asked for while two match, which keeps the total of 2 distinct from the number of
  // hits returned.
  request.size = 1;
  auto result = run(es_build_search(client, request));
  ASSERT_TRUE(result.has_value()) << error_text(result.error());

  std::vector<std::string> keys;
  for (const auto& entry : *result) {
    keys.emplace_back(entry.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "took", "hits", "fields", "statement"}));
  EXPECT_EQ(result->at("total"), 2);
  EXPECT_EQ(result->at("took"), 3);
  ASSERT_EQ(result->at("hits").as_array().size(), 1u);
  const auto& hit = result->at("hits").as_array()[0].as_object();
  // Descending by title puts "d" before "b", so document 4 comes back. The 3 after it is its value
  // for the _doc tie-break.
  EXPECT_EQ(
      compact(hit),
      R"({"_index":"logs","_id":"4","_score":null,"_source":{"level":"error","message":"disk full on node b","title":"d"},"sort":["d",3]})");
  // title.keyword is mapped too but does not appear, as its parent is a text field.
  EXPECT_EQ(compact(result->at("fields")), R"(["level","message","title","user.name"])");

  const auto log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/logs/_field_caps?fields=*");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/logs/_search");
  const json::value sent = json::parse(log[1].body);
  EXPECT_EQ(
      compact(sent.at("query")),
      R"({"bool":{"must":[{"query_string":{"query":"disk","default_operator":"AND","lenient":true}}],"filter":[{"term":{"level":"error"}}]}})");
  // The request named title; the subfield shows that the fetched types reached the body.
  EXPECT_EQ(compact(sent.at("sort")),
            R"([{"title.keyword":{"order":"desc"}},{"_doc":{"order":"asc"}}])");
  // The statement repeats the body actually sent, in the request-line form the console can read.
  EXPECT_EQ(result->at("statement").as_string(), "POST /logs/_search\n" + es_pretty_json(sent));
}

TEST(EsSearch, MissingIndex) {
  EsStandIn peer;
  const EsClient client = client_for(peer);
  // No index was created, so both the field types request and the search meet a missing index; the
  // error expected is the search's, as type, reason and status.
  auto result = run(es_build_search(client, search()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result.error()), "index_not_found_exception: no such index [logs] (404)");
  // The field capabilities' 404 was no failure: the search itself failed.
  EXPECT_EQ(peer.requests_to("/logs/_search").size(), 1u);
}

TEST(EsListing, IndicesAndAliases) {
  EsStandIn peer;
  peer.create_index("metrics");
  peer.create_index("logs");
  peer.create_index(".kibana");
  peer.add_alias("current", "logs");
  peer.add_alias(".hidden", "logs");
  const EsClient client = client_for(peer);

  // Reduces a listing to its index names, so the checks below cover both which indices are listed
  // and their order.
  const auto names = [&](std::string pattern) {
    std::vector<std::string> listed;
    const auto rows = run(es_indices_list(client, pattern)).value();
    for (const auto& row : rows) {
      listed.emplace_back(row.at("index").as_string());
    }
    return listed;
  };
  // Names come back sorted although metrics was created first, and the dot index is left out
  // unless the pattern itself starts with a dot. A blank pattern lists the same as "*", and a
  // pattern without a match gives an empty list instead of an error.
  EXPECT_EQ(names("*"), (std::vector<std::string>{"logs", "metrics"}));
  EXPECT_EQ(names(".k*"), (std::vector<std::string>{".kibana"}));
  EXPECT_EQ(names("  "), (std::vector<std::string>{"logs", "metrics"}));
  EXPECT_EQ(names("nope"), std::vector<std::string>{});
  EXPECT_EQ(peer.requests_to("/_cat/indices?").size(), 1u);
  EXPECT_EQ(peer.requests_to("/_cat/indices/nope?").size(), 1u);

  const auto row = run(es_indices_list(client, "logs")).value().at(0);
  // The document count and the store size are strings here, not numbers.
  EXPECT_EQ(
      compact(row),
      R"({"index":"logs","health":"green","status":"open","docs.count":"0","store.size":"0b"})");

  auto aliases = run(es_aliases(client));
  ASSERT_TRUE(aliases.has_value());
  // The alias .hidden points at the same index but is left out for its leading dot.
  EXPECT_EQ(*aliases, (std::vector<EsAlias>{{"current", "logs"}}));
}

TEST(EsMappings, Flattened) {
  // Covers both kinds of nesting: "fields" holds further forms of the same field and marks its
  // rows multiField, while "properties" holds the members of an object.
  const json::value properties = json::parse(R"({
    "title": {"type": "text", "fields": {"keyword": {"type": "keyword"}, "raw": {}}},
    "user": {"properties": {"name": {"type": "keyword"}, "id": {"type": "long"}}},
    "odd": {},
    "vec": {"type": "dense_vector", "dims": 384, "similarity": "cosine"},
    "bad": {"type": "dense_vector", "dims": -1},
    "half": {"type": "dense_vector", "dims": 3.5}
  })");
  json::array rows;
  es_flatten_mapping("", properties, rows);
  // A parent's row comes before its children's. Without a type, user counts as an object because
  // it has properties, and odd is unknown. Dimensions of -1 and 3.5 are left out while their rows
  // remain.
  EXPECT_EQ(compact(rows),
            R"([{"path":"title","type":"text"},)"
            R"({"path":"title.keyword","type":"keyword","multiField":true},)"
            R"({"path":"title.raw","type":"unknown","multiField":true},)"
            R"({"path":"user","type":"object"},{"path":"user.name","type":"keyword"},)"
            R"({"path":"user.id","type":"long"},{"path":"odd","type":"unknown"},)"
            R"({"path":"vec","type":"dense_vector","dims":384,"similarity":"cosine"},)"
            R"({"path":"bad","type":"dense_vector"},{"path":"half","type":"dense_vector"}])");
  json::array none;
  // Properties that are not an object add no rows and raise no error.
  es_flatten_mapping("", json::value("x"), none);
  EXPECT_TRUE(none.empty());

  // An alias shared by two indices is collected twice, so a caller that needs distinct names has
  // to remove repeats. Entries whose aliases are not an object are skipped.
  EXPECT_EQ(
      collect_alias_names(json::parse(
          R"({"a":{"aliases":{"x":{},"y":{}}},"b":{"aliases":{"x":{}}},"c":{"aliases":[]},"d":1})")),
      (std::vector<std::string>{"x", "y", "x"}));
}

// The total may be a plain number or an object with a value. A missing, negative or fractional one
// gives no total, which differs from a total of zero.
TEST(EsMappings, TotalHits) {
  EXPECT_EQ(es_total_hits(json::parse(R"({"hits":{"total":7}})")), 7u);
  EXPECT_EQ(es_total_hits(json::parse(R"({"hits":{"total":{"value":7,"relation":"eq"}}})")), 7u);
  EXPECT_EQ(es_total_hits(json::parse(R"({"took":1})")), std::nullopt);
  EXPECT_EQ(es_total_hits(json::parse(R"({"hits":{"total":-1}})")), std::nullopt);
  EXPECT_EQ(es_total_hits(json::parse(R"({"hits":{"total":{"value":3.5}}})")), std::nullopt);
}

// "Delete matching" deletes what the search showed: the very query of the search, field types
// included, goes into the delete and into its count.
TEST(EsMatchingWrites, UseTheSearchQuery) {
  EsStandIn peer;
  add_logs(peer);
  const EsClient client = client_for(peer);
  EsSearchRequest request = search("disk full");
  // Documents 1 and 4 hold both words and the level error; document 2 holds both words too but is
  // a warning.
  request.filters = {{"level", "error"}};
  const auto shown = run(es_build_search(client, request)).value();
  EXPECT_EQ(shown.at("total"), 2);

  auto write = run(es_delete_matching(client, request));
  ASSERT_TRUE(write.has_value()) << error_text(write.error());
  // Takes the query from the last search body sent, so the comparison does not rebuild it a second
  // time.
  const json::value query = json::parse(peer.requests_to("/logs/_search").back().body).at("query");
  const json::value body = json::object{{"query", query}};
  // Only the query is carried over; the size and sort of the search are not part of either
  // statement, so the delete is not limited to one page.
  EXPECT_EQ(write->statement, "POST /logs/_delete_by_query\n" + es_pretty_json(body));
  EXPECT_EQ(write->count_statement, "GET /logs/_count\n" + es_pretty_json(body));

  RunOptions options;
  // The count has to run before the delete, since the delete removes the documents it counts.
  auto counted = run(es_run(client, write->count_statement, options));
  ASSERT_TRUE(counted.has_value()) << error_text(counted.error());
  EXPECT_EQ(counted->at(0).docs->at(0).at("count"), 2);
  auto deleted = run(es_run(client, write->statement, options));
  ASSERT_TRUE(deleted.has_value()) << error_text(deleted.error());
  EXPECT_EQ(deleted->at(0).affected, 2u);
  EXPECT_EQ(peer.documents("logs").size(), 2u);

  // Document 3 is the only one that mentions a timeout, and it survived the delete above, hence
  // one update below.
  auto update = run(es_update_matching(client, search("timeout"), "  ctx._source.level = 'warn' "));
  ASSERT_TRUE(update.has_value());
  // With conflicts=proceed the server carries on past version conflicts instead of aborting the
  // update.
  EXPECT_TRUE(update->statement.starts_with("POST /logs/_update_by_query?conflicts=proceed\n"));
  auto updated = run(es_run(client, update->statement, options));
  ASSERT_TRUE(updated.has_value()) << error_text(updated.error());
  EXPECT_EQ(updated->at(0).affected, 1u);
  // After the delete, documents 2 and 3 remain, so position 1 is document 3, whose level was
  // "error" before the script ran.
  EXPECT_EQ(peer.documents("logs").at(1).second.at("level"), "warn");
  // A script of blanks only is refused with an error and gives no statement.
  EXPECT_EQ(run(es_update_matching(client, search(), " ")).error().text, "empty script");
}

} // namespace
} // namespace lanternix::engines
