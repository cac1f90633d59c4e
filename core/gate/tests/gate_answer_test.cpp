/*
 * Checks that gate_answer_text, which gives an answer as text, agrees byte for byte with printing
 * the value of gate_answer_json. The answers are built by hand from results of several shapes, and
 * one without results is also compared with a fixed text.
 */
#include "base/json_text.hpp"
#include "core/gate/gate.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <limits>

using namespace lanternix::core;
namespace engines = lanternix::engines;
namespace json = boost::json;

namespace {

// Rows with every kind of cell and the edges of their text: escapes, a control character, the
// largest unsigned number, a double that prints in exponent form, a nested document.
engines::StatementResult table_result() {
  engines::StatementResult result;
  result.columns = {engines::column("id", "int8"), engines::column("note", "text"),
                    engines::column("doc", "jsonb")};
  // The unsigned maximum does not fit a signed 64-bit number, so a writer that went through one
  // would print -1.
  result.rows.push_back({std::numeric_limits<std::uint64_t>::max(), "say \"hi\"\n\x01", 1e21});
  result.rows.push_back({-7, nullptr, json::parse(R"({"a":[true,false,0.5],"b":{}})")});
  result.statement = "SELECT * FROM t";
  result.truncated = true;
  result.elapsed_ms = 12;
  result.limited = 2;
  return result;
}

engines::StatementResult written_result() {
  // A write has no columns or rows, only the count of affected ones.
  engines::StatementResult result;
  result.affected = 3;
  result.statement = "UPDATE t SET n = 1";
  result.write = true;
  return result;
}

} // namespace

TEST(GateAnswer, ItsTextIsTheTextOfItsJson) {
  GateAnswer read;
  read.results = {table_result(),
                  engines::docs_result("db.c.find()", false,
                                       std::vector<json::value>{json::object{{"_id", 1}}}, 4),
                  engines::count_result("db.c.countDocuments()", 9, 1)};
  read.account = "read";
  read.elapsed_ms = 40;
  read.limited = 100;
  read.history_id = "h-1";

  GateAnswer write;
  write.results = {written_result()};
  write.account = "write";
  write.history_id = "h-2";

  // The limit and the elapsed time are left unset and must come out as null and 0, not be missing.
  GateAnswer nothing;
  nothing.account = "read";
  nothing.history_id = "h-3";

  for (const GateAnswer& answer : {read, write, nothing}) {
    EXPECT_EQ(gate_answer_text(answer), lanternix::base::to_json_text(gate_answer_json(answer)));
  }
  EXPECT_EQ(gate_answer_text(nothing),
            R"({"results":[],"account":"read","elapsedMs":0,"limited":null,"historyId":"h-3"})");
}
