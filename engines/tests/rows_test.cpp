/*
 * Checks that rows stored in packed form are indistinguishable from plain vectors of JSON values,
 * in their cells and in their JSON text. The same rows go two ways: through `RowTable` or
 * `PackedRow`, and through `rows_json` with the general JSON writer, which serves as the
 * reference. `expect_same` then compares values more strictly than `==` does. Taking the values
 * out of a table empties it, so the tests write and read the table first and take last.
 */
#include "base/json_text.hpp"
#include "engines/result.hpp"
#include "engines/rows.hpp"
#include "engines/value.hpp"

#include <bit>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace lanternix::engines {
namespace {

namespace json = boost::json;

// Equal as JSON values is not enough: a signed and an unsigned integer compare equal, and so do
// 0.0 and -0.0, yet their readers and their texts may tell them apart.
void expect_same(const json::value& got, const json::value& want, const std::string& where) {
  // This must be fatal, since the branches below read `got` as the kind of `want`. It leaves only
  // this call; a caller further up goes on with its next item.
  ASSERT_EQ(got.kind(), want.kind()) << where;
  // Comparing the bits tells -0.0 from 0.0 and lets a NaN match the same NaN, which `==` never
  // does.
  if (want.is_double()) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.get_double()),
              std::bit_cast<std::uint64_t>(want.get_double()))
        << where;
  } else if (want.is_array()) {
    // Fatal because the loop indexes `got` by the size of `want`.
    ASSERT_EQ(got.get_array().size(), want.get_array().size()) << where;
    for (std::size_t i = 0; i < want.get_array().size(); ++i) {
      expect_same(got.get_array()[i], want.get_array()[i], where + "/" + std::to_string(i));
    }
  } else if (want.is_object()) {
    ASSERT_EQ(got.get_object().size(), want.get_object().size()) << where;
    // Both objects are walked in step, so a different key order fails as well. The equal sizes
    // asserted above keep `at` from running past the end.
    auto at = got.get_object().begin();
    for (const auto& [key, item] : want.get_object()) {
      EXPECT_EQ(at->key(), key) << where;
      expect_same(at->value(), item, where + "/" + std::string(key));
      ++at;
    }
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

// Every kind of cell the engines make, with the edges of each.
std::vector<Row> mixed_rows() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows differ in length, and one has no cells at all. The integers include the limits of
  // their types and the neighbours 127 and 128, on either side of what a signed byte holds. The
  // string with a NUL inside is given its length, 8, because a bare literal would be read only up
  // to the NUL. The string of 300 characters is longer than one byte can count.
  return {
      {nullptr, true, false},
      {std::int64_t{0}, std::int64_t{-1}, std::int64_t{127}, std::int64_t{128},
       std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      {std::uint64_t{0}, std::uint64_t{5}, std::numeric_limits<std::uint64_t>::max()},
      {0.0, -0.0, 0.1, 1.5, -2.0, 1e21, 1e-7, 14285.714285714286, nan,
       std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()},
      {"", "name 1", "\"quoted\" \\ back", json::string("nul\0byte", 8), "\x01\x1f\t\n\r\b\f",
       "żółw 日本 🐢", json::string(300, 'x')},
      {hex_cell("\x00\xff"), json::object{{"b", 1}, {"a", json::array{1, "two", nullptr}}},
       json::array{}, json::object{}, json::array{json::array{json::object{{"", -3}}}}},
      {},
      {float_cell(std::numeric_limits<double>::quiet_NaN()), i64_cell(9007199254740993),
       u64_cell(9007199254740991)},
  };
}

// The reference form of a table: an array of arrays built from the plain cells without any
// packing.
json::array rows_json(const std::vector<Row>& rows) {
  json::array out;
  for (const Row& row : rows) {
    out.push_back(json::array(row.begin(), row.end()));
  }
  return out;
}

// Reads the table in three ways, by iterating, by `back` and by `at`, and compares the first two
// cell by cell with what went in.
TEST(RowTable, GivesBackEveryCellAsAppended) {
  const std::vector<Row> rows = mixed_rows();
  const RowTable table(rows);
  ASSERT_EQ(table.size(), rows.size());
  std::size_t i = 0;
  for (const Row& row : table) {
    ASSERT_EQ(row.size(), rows[i].size()) << "row " << i;
    for (std::size_t k = 0; k < row.size(); ++k) {
      expect_same(row[k], rows[i][k], std::to_string(i) + "," + std::to_string(k));
    }
    ++i;
  }
  // Catches an iterator that stops early, which the loop alone would not notice.
  EXPECT_EQ(i, rows.size());
  // `rows_json` is given a list of one row and its only element taken, so both sides are JSON
  // arrays and one call compares them.
  const Row last = table.back();
  expect_same(json::array(last.begin(), last.end()), rows_json({rows.back()})[0], "back");
  // The size is the first index past the end; `at` must throw there.
  EXPECT_THROW(table.at(rows.size()), std::out_of_range);
}

TEST(RowTable, TextAndValuesMatchThoseOfPlainRows) {
  const std::vector<Row> rows = mixed_rows();
  RowTable table(rows);
  // The expected text is made from the plain rows, so it does not depend on the packed form.
  const std::string expected = base::to_json_text(rows_json(rows));
  base::JsonTextWriter out;
  table.write_json(out);
  EXPECT_EQ(std::move(out).finish(), expected);
  // This comes after `write_json` because it leaves the table empty, as checked below.
  const json::array taken = table.take_json();
  expect_same(taken, rows_json(rows), "taken");
  EXPECT_TRUE(table.empty());
}

// Rows fill blocks of 64 KiB; one row outgrows a block by itself. Rows on either side of every
// block border, and the table's text, stay whole.
TEST(RowTable, RowsAcrossBlocksAndALongRow) {
  // The string lengths run from 0 to 96 over and over, so block borders do not meet the rows at
  // one fixed spot. The strings alone come to 143685 bytes, more than two blocks of 65536.
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back({i,
                    json::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)),
                    i * 0.5});
    if (i == 1500) {
      // Its 204800 bytes are more than three blocks' worth. It lands at index 1501, with ordinary
      // rows before and after it.
      rows.push_back({json::string(200 * 1024, 'z')});
    }
  }
  RowTable table(rows);
  ASSERT_EQ(table.size(), rows.size());
  // Two tables built from the same rows must compare equal.
  EXPECT_EQ(table, RowTable(rows));
  // A sample by index. It steps over the long row, which the full text and the taken values below
  // do cover.
  for (std::size_t i = 0; i < rows.size(); i += 7) {
    EXPECT_EQ(table[i], rows[i]) << i;
  }
  base::JsonTextWriter out(table.text_bytes());
  table.write_json(out);
  EXPECT_EQ(std::move(out).finish(), base::to_json_text(rows_json(rows)));
  EXPECT_EQ(json::value(table.take_json()), json::value(rows_json(rows)));
}

// A row packed cell by cell is the row of the values those cells stand for: the same cells back,
// the same text, and its strings' bytes counted for the budget.
TEST(PackedRow, CellsAreTheValuesTheyStandFor) {
  // `put` adds one cell through one of the typed calls, and `want` is the value that must be read
  // back.
  struct Case {
    std::function<void(PackedRow&)> put;
    json::value want;
  };
  // Signed and unsigned integers have cases of their own because `expect_same` tells their kinds
  // apart. The binary cells pass a length of 3, since a bare literal starting with a NUL would be
  // taken as empty.
  const std::vector<Case> cases = {
      {[](PackedRow& row) { row.null(); }, nullptr},
      {[](PackedRow& row) { row.boolean(true); }, true},
      {[](PackedRow& row) { row.boolean(false); }, false},
      {[](PackedRow& row) { row.integer(std::int64_t{-5}); }, std::int64_t{-5}},
      {[](PackedRow& row) { row.integer(std::numeric_limits<std::uint64_t>::max()); },
       std::numeric_limits<std::uint64_t>::max()},
      {[](PackedRow& row) { row.number(-0.0); }, -0.0},
      {[](PackedRow& row) { row.number(90.28571428571429); }, 90.28571428571429},
      {[](PackedRow& row) { row.string(""); }, ""},
      {[](PackedRow& row) { row.string("żółw \"日本\"\n"); }, "żółw \"日本\"\n"},
      {[](PackedRow& row) { row.string(std::string(300, 'x')); }, json::string(300, 'x')},
      {[](PackedRow& row) { row.hex(std::string_view("\x00\xff\x10", 3)); },
       hex_cell(std::string_view("\x00\xff\x10", 3))},
      {[](PackedRow& row) { row.hex({}); }, hex_cell({})},
      {[](PackedRow& row) {
         row.value(json::array{1, "two", nullptr});
       },
       json::array{1, "two", nullptr}},
  };
  // The row is used once and cleared before the real cells go in. Anything `clear` left behind
  // would show in the cell count or the budget below.
  PackedRow packed;
  packed.string("left from an earlier row");
  packed.clear();
  Row want;
  std::uint64_t budget = 0;
  for (const Case& c : cases) {
    c.put(packed);
    want.push_back(c.want);
    // Each cell costs 8, and a string adds its bytes: null costs 8, the string of 300 costs 308.
    // An array costs just the 8, whatever it holds.
    budget += 8 + (c.want.is_string() ? c.want.get_string().size() : 0);
  }
  ASSERT_EQ(packed.cells(), cases.size());
  EXPECT_EQ(packed.budget_bytes(), budget);
  RowTable table;
  // Appending twice shows that `push_back` leaves the packed row intact, so the caller may go on
  // using it.
  table.push_back(packed);
  table.push_back(packed);
  // The same cells are read from the packed row itself and from both copies in the table.
  for (const Row& got : {packed.row(), table[0], table[1]}) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      expect_same(got[i], want[i], "cell " + std::to_string(i));
    }
  }
  base::JsonTextWriter out;
  table.write_json(out);
  EXPECT_EQ(std::move(out).finish(), base::to_json_text(rows_json({want, want})));
  // How a table was filled must not matter to equality: packed rows and plain values give equal
  // tables.
  EXPECT_EQ(table, RowTable({want, want}));
}

// There are two ways to the same text: written directly from the results, or by building the JSON
// value and writing that. A field added to one and forgotten in the other fails here, provided a
// case sets it.
TEST(StatementResultsText, SameBytesAsTheirJsonValues) {
  StatementResult table;
  table.columns = {column("id", "INT4"), column("v", "TEXT")};
  table.rows = mixed_rows();
  table.truncated = true;
  table.elapsed_ms = 12;
  table.statement = "SELECT \"v\"\n FROM t";
  table.limited = 100;
  StatementResult written;
  // This is 2^53 + 1, which a double cannot hold, so both ways must treat a large count alike.
  written.affected = 9007199254740993;
  written.write = true;
  written.statement = "UPDATE t SET v = 1";
  // The lists are empty, single and mixed, to cover the separators. The last one has documents, an
  // empty list of documents and none at all, since the latter two must not be written alike.
  const std::vector<StatementResult> cases[] = {
      {},
      {table},
      {table, written, count_result("count", 7, 1)},
      {docs_result("db.c.find()", false, std::vector<json::value>{json::object{{"a", 1.5}}}, 3),
       docs_result("db.c.find()", false, std::vector<json::value>{}, 0),
       docs_result("db.c.find()", false, std::nullopt, 0)},
  };
  for (const auto& results : cases) {
    EXPECT_EQ(statement_results_json_text(results),
              base::to_json_text(statement_results_json(results)));
  }
}

} // namespace
} // namespace lanternix::engines
