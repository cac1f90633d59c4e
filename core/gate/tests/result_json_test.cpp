// Statement results cut down for AI tools: rows and documents within the cap with their full
// counts, long texts cut, and the totals over a run.
#include "base/json_text.hpp"
#include "core/gate/result_json.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

// Compares as text, so the tests also fix the order of the keys and which of them are left out.
std::string cut(const std::string& result, std::uint64_t cap) {
  return to_json_text(tool_result_json(json::parse(result), cap));
}

TEST(ToolResultJson, CutsRowsAndDocumentsToTheCapAndKeepsTheirCounts) {
  struct Case {
    std::string input;
    std::uint64_t cap;
    std::string expected;
  };
  // In the first case a cap of 2 on 3 rows shows two, with "rowCount" 3 and "truncated" true.
  // Columns shrink to their names, null for the one without a name, and null fields such as "docs"
  // or "affected" are dropped, while a missing "statement" or "elapsedMs" is written as null.
  const std::vector<Case> cases = {
      {R"({"columns":[{"name":"a","typeName":"int4"},{"typeName":"x"}],"rows":[[1],[2],[3]],)"
       R"("docs":null,"text":null,"affected":null,"total":null,"truncated":false,)"
       R"("elapsedMs":4,"statement":"select a","write":false,"limited":null})",
       2,
       R"({"statement":"select a","elapsedMs":4,"columns":["a",null],"rows":[[1],[2]],)"
       R"("rowCount":3,"truncated":true})"},
      // cap 0: nothing shown, everything counted
      {R"({"columns":[{"name":"a"}],"rows":[[1],"odd"],"statement":"s","elapsedMs":1})", 0,
       R"({"statement":"s","elapsedMs":1,"columns":["a"],"rows":[],"rowCount":2,"truncated":true})"},
      // a row that is not an array becomes an empty one; the input's own flag counts
      {R"({"columns":[{"name":"a"}],"rows":[[1],"odd"],"truncated":true})", 5,
       R"({"statement":null,"elapsedMs":null,"columns":["a"],"rows":[[1],[]],"rowCount":2,)"
       R"("truncated":true})"},
      // empty columns: no table keys at all
      {R"({"columns":[],"rows":[[1]],"statement":"s","elapsedMs":1,"affected":0,"total":null})", 5,
       R"({"statement":"s","elapsedMs":1,"affected":0})"},
      // rows and documents: one "truncated", in the rows' place, with the documents' value
      {R"({"columns":[{"name":"a"}],"rows":[[1],[2]],"docs":[{"a":1}],"total":7})", 1,
       R"({"statement":null,"elapsedMs":null,"columns":["a"],"rows":[[1]],"rowCount":2,)"
       R"("truncated":false,"docs":[{"a":1}],"docCount":1,"total":7})"},
      {R"("not an object")", 3, R"({"statement":null,"elapsedMs":null})"},
  };
  // The input is printed with a failure, since the cases have no names of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(cut(c.input, c.cap), c.expected) << c.input;
  }
}

TEST(ToolResultJson, CutsLongTextsAtEightThousandCharacters) {
  // The text is 16000 bytes but 8000 characters. A limit counted in bytes would cut it in half, so
  // this tells the two ways of counting apart.
  std::string exact;
  for (int i = 0; i < 8000; ++i) {
    exact += "é"; // two bytes, one character
  }
  json::object kept{{"text", exact}};
  // Exactly at the limit nothing is cut and no ellipsis is added.
  EXPECT_EQ(tool_result_json(kept, 1).at("text").as_string(), exact);

  // With 8001 characters the last one is replaced by an ellipsis, so the result is again 8001
  // characters long: the mark comes on top of the 8000 kept.
  json::object longer{{"text", exact + "x"}};
  EXPECT_EQ(tool_result_json(longer, 1).at("text").as_string(), exact + "\u2026");
}

TEST(ToolResultJson, TotalsCountAffectedElseRowsOrDocuments) {
  auto results = json::parse(R"([{"affected":3},{"rows":[[1],[2]]},{"docs":[{},{},{}]}])");
  // 3 affected, 2 rows and 3 documents make 8.
  EXPECT_EQ(total_affected(results.as_array()), 8u);

  // Negative and fractional counts are not counts: the lengths are used.
  auto odd = json::parse(R"([{"affected":-1,"rows":[[1]]},{"affected":2.5,"docs":[{},{}]}])");
  // The -1 gives way to its one row and the 2.5 to its two documents, which makes 3.
  EXPECT_EQ(total_affected(odd.as_array()), 3u);
  EXPECT_EQ(total_affected(json::array()), 0u);

  // The second result has rows but no columns, so it shows no table at all, although its two rows
  // counted in the total above. The third shows one of its three documents under the cap of 1.
  EXPECT_EQ(to_json_text(tool_results_json(results.as_array(), 1)),
            R"([{"statement":null,"elapsedMs":null,"affected":3},)"
            R"({"statement":null,"elapsedMs":null},)"
            R"({"statement":null,"elapsedMs":null,"docs":[{}],"docCount":3,"truncated":true}])");
}

} // namespace

TEST(ToolResultJson, ReadRowsCountRowsElseDocuments) {
  std::vector<lanternix::engines::StatementResult> results(3);
  results[0].columns = {lanternix::engines::column("n", "int4")};
  results[0].rows = {{1}, {2}};
  results[1] = lanternix::engines::docs_result("find", false,
                                               std::vector<json::value>{json::object{}, {}, {}}, 0);
  results[2] = lanternix::engines::count_result("count", 7, 0); // one row beside its document
  // 2 rows, then 3 documents, then 1 for the count. Its row and its document are not added
  // together, or the total would be 7.
  EXPECT_EQ(total_rows(results), 6u);
  EXPECT_EQ(total_rows({}), 0u);
}

TEST(ToolResultJson, AnAnswerWrittenWithItsResultsIsTheTextOfItsJsonForm) {
  std::vector<lanternix::engines::StatementResult> results(2);
  results[0].columns = {lanternix::engines::column("x", "float8"),
                        lanternix::engines::column("s", "text")};
  // Values whose text form is easy to get wrong: a long fraction, quotes with a line break and a
  // backslash, null, an exponent, and the ends of the 64-bit ranges. The lowest integer is written
  // as a subtraction because its digits alone don't fit a signed literal.
  results[0].rows = {{90.28571428571429, "a \"quoted\"\n\\text"},
                     {json::value(nullptr), std::int64_t{-9223372036854775807 - 1}},
                     {1e21, std::uint64_t{18446744073709551615u}}};
  results[0].statement = "SELECT x, s FROM t";
  results[1] = lanternix::engines::docs_result("find", false,
                                               std::vector<json::value>{json::object{{"a", 1}}}, 3);
  // The null under "results" holds the place of the real results, so they come out where the key
  // stands and not at the end.
  const json::object fields{{"results", nullptr}, {"account", "read"}, {"summary", "4 rows"}};

  json::object expected = fields;
  // Assigning to an existing key keeps its position, so both texts have the same key order and can
  // be compared byte for byte.
  expected["results"] = lanternix::engines::statement_results_json(results);
  EXPECT_EQ(answer_text_with_results(fields, results), to_json_text(expected));
}
