/*
 * Checks that raw PostgreSQL and MySQL values turn into the right JSON cells, and that two routes
 * to that JSON agree. Each parameterised case gives a column type, the value as received and the
 * JSON expected. The test bodies convert the value directly, then pack it into a row, add the row
 * to a table, write the table as text and read the row back, comparing text, number kind and
 * value. Separate tests cover binary values, rows shorter than their columns, and how column type
 * names are derived from field metadata.
 */
#include "base/json_text.hpp"
#include "engines/rows.hpp"
#include "engines/sql/cells.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// Puts the cells in one JSON array, so even a single cell comes back in brackets, as in [5], and
// no cells give []. Expected strings must include those brackets.
std::string json(const std::vector<boost::json::value>& cells) {
  return base::to_json_text(boost::json::value(boost::json::array(cells.begin(), cells.end())));
}

struct PgCellCase {
  // Matched with case: INT4 turns 5 into a number, while int4 leaves it as the string "5".
  std::string type_name;
  std::optional<std::string> text;
  // JSON of the cell alone; the test adds one pair of brackets for a row and two for a table.
  // Bytes that cannot be shown as text appear as an object with a $hex key, and malformed BYTEA
  // hex, such as an odd number of digits, gives an empty $hex.
  std::string cell_json;
};

class PgTextCells : public ::testing::TestWithParam<PgCellCase> {};

// The cell's value and the text a table of it writes are the same.
TEST_P(PgTextCells, ConvertByTypeName) {
  const auto& c = GetParam();
  std::vector<Column> columns{{"v", c.type_name}};
  // An absent text stands for SQL NULL, which differs from empty text. The view borrows from
  // c.text, which outlives the row, and false marks the value as text, not binary.
  PgRow row{{c.text ? std::optional<std::string_view>(*c.text) : std::nullopt}, false};
  EXPECT_EQ(json(pg_cells(columns, row)), "[" + c.cell_json + "]") << c.type_name;
  PackedRow packed;
  // Packing receives kinds worked out from the columns instead of the type names, so this route
  // could drift from pg_cells; the checks below hold the two together.
  pack_pg_cells(pg_cell_kinds(columns), row, packed);
  RowTable table;
  table.push_back(packed);
  base::JsonTextWriter out;
  table.write_json(out);
  EXPECT_EQ(std::move(out).finish(), "[[" + c.cell_json + "]]") << c.type_name;
  // The expected JSON decides the kind: FLOAT8 3 prints without a point but must still be a
  // double, while NaN is quoted and must not be one. Integer columns must never yield a double.
  const bool number = c.type_name.starts_with("FLOAT") && c.cell_json.front() != '"';
  EXPECT_EQ(table[0].front().is_double(), number) << c.type_name << " " << c.cell_json;
  // Boost.JSON does not treat an integer and a double as equal, so this also catches a cell that
  // prints the same text but has changed kind.
  EXPECT_EQ(table[0], pg_cells(columns, row)) << c.type_name << " " << c.cell_json;
}

// Integers stay numbers up to 9007199254740991 either side of zero; one step further,
// -9007199254740992 becomes a string, since a reader using doubles could lose digits. Accepted
// integers are normalised, so 0012 gives 12 and +5 gives 5, but 1a and a lone minus remain text.
// FLOAT8 0.100000000000000006 would read back as 0.1, so it is kept as a string. TEXT that is not
// valid UTF-8 becomes hex as a whole, including its readable part.
INSTANTIATE_TEST_SUITE_P(
    Cases, PgTextCells,
    ::testing::Values(
        PgCellCase{"INT8", "9007199254740993", R"("9007199254740993")"},
        PgCellCase{"INT4", "-5", "-5"}, PgCellCase{"OID", "4294967295", "4294967295"},
        PgCellCase{"INT4", std::nullopt, "null"}, PgCellCase{"BOOL", "t", "true"},
        PgCellCase{"BOOL", "f", "false"}, PgCellCase{"BOOL", "maybe", R"("maybe")"},
        PgCellCase{"BYTEA", "\\x48690a", R"({"$hex":"48690a"})"},
        PgCellCase{"BYTEA", "\\xABC", R"({"$hex":""})"},
        PgCellCase{"BYTEA", "\\xzz", R"({"$hex":""})"},
        PgCellCase{"BYTEA", "\\x", R"({"$hex":""})"},
        PgCellCase{"BYTEA", "Hi\\000", R"("Hi\\000")"}, PgCellCase{"FLOAT8", "NaN", R"("NaN")"},
        PgCellCase{"FLOAT8", "Infinity", R"("Infinity")"}, PgCellCase{"FLOAT8", "1.5", "1.5"},
        PgCellCase{"FLOAT4", "-0.25", "-0.25"}, PgCellCase{"FLOAT8", "3", "3"},
        PgCellCase{"FLOAT8", "90.28571428571429", "90.28571428571429"},
        PgCellCase{"FLOAT8", "-0", "0"}, PgCellCase{"FLOAT8", "0.0001", "0.0001"},
        PgCellCase{"FLOAT8", "1e+20", "100000000000000000000"},
        PgCellCase{"FLOAT8", "1.5e-07", "1.5e-7"},
        PgCellCase{"FLOAT8", "0.100000000000000006", R"("0.100000000000000006")"},
        PgCellCase{"INT8", "-9007199254740991", "-9007199254740991"},
        PgCellCase{"INT4", "0012", "12"}, PgCellCase{"INT4", "-0", "0"},
        PgCellCase{"INT8", "999999999999999", "999999999999999"},
        PgCellCase{"INT8", "9007199254740991", "9007199254740991"},
        PgCellCase{"INT8", "-9007199254740992", R"("-9007199254740992")"},
        PgCellCase{"INT4", "+5", "5"}, PgCellCase{"INT4", "1a", R"("1a")"},
        PgCellCase{"INT4", "-", R"("-")"}, PgCellCase{"INT4", "", R"("")"},
        PgCellCase{"NUMERIC", "123.4500", R"("123.4500")"},
        PgCellCase{"NUMERIC", "12345678901234567890.123", R"("12345678901234567890.123")"},
        PgCellCase{"JSONB", R"({"a": 1})", R"("{\"a\": 1}")"},
        PgCellCase{"INT4[]", "{1,2,3}", R"("{1,2,3}")"},
        PgCellCase{"TIMESTAMPTZ", "2024-01-02 03:04:05+00", R"("2024-01-02 03:04:05+00")"},
        PgCellCase{"TEXT", "\xFF\xFE", R"({"$hex":"fffe"})"},
        PgCellCase{"TEXT", "say \"hi\"\n\x01 to żółw 日本", R"("say \"hi\"\n\u0001 to żółw 日本")"},
        PgCellCase{"TEXT", "eight by eight \xC0\xAF",
                   R"({"$hex":"656967687420627920656967687420c0af"})"},
        PgCellCase{"int4", "5", R"("5")"}));

TEST(PgCells, BinaryValuesAreHexWhateverTheType) {
  std::vector<Column> columns{{"n", "INT4"}, {"t", "TEXT"}};
  // The explicit length 4 is needed because the value starts with zero bytes; built from the
  // literal alone, the view would be empty.
  PgRow row{{std::string_view("\0\0\0\x2a", 4), std::string_view("ok")}, true};
  EXPECT_EQ(json(pg_cells(columns, row)), R"([{"$hex":"0000002a"},{"$hex":"6f6b"}])");
}

TEST(PgCells, MissingValuesAreNullAndEmptyRowsEmpty) {
  std::vector<Column> columns{{"a", "INT4"}, {"b", "TEXT"}};
  // One value for two columns: the cell count follows the columns, and b becomes null instead of
  // being read past the end of the row.
  EXPECT_EQ(json(pg_cells(columns, PgRow{{std::string_view("1")}, false})), "[1,null]");
  EXPECT_EQ(json(pg_cells({}, PgRow{})), "[]");
}

TEST(PgColumns, BuiltInNamesThenCatalogueThenQuestionMark) {
  // A known type id wins and needs no name, an unknown one takes the name in the third field
  // (16385 gives mood), and an unknown id with an empty name gives a question mark.
  std::vector<PgField> fields{{"id", 23, ""},    {"tags", 1009, ""},      {"c", 1042, ""},
                              {"flag", 18, ""},  {"mood", 16385, "mood"}, {"x", 99999, ""},
                              {"doc", 3802, ""}, {"ts", 1184, ""}};
  EXPECT_EQ(pg_columns(fields), (std::vector<Column>{{"id", "INT4"},
                                                     {"tags", "TEXT[]"},
                                                     {"c", "CHAR"},
                                                     {"flag", "\"CHAR\""},
                                                     {"mood", "mood"},
                                                     {"x", "?"},
                                                     {"doc", "JSONB"},
                                                     {"ts", "TIMESTAMPTZ"}}));
  EXPECT_TRUE(pg_columns({}).empty());
}

TEST(MysqlColumns, FullTypeNamesFromFieldTypeFlagsAndCharset) {
  using T = MysqlFieldType;
  // The same field type can give different names. VarString with charset 63 is VARBINARY but with
  // 45 is VARCHAR, Blob splits into BLOB and TEXT the same way, and Tiny is BOOLEAN when its last
  // number is 1 but TINYINT when it is 4.
  std::vector<MysqlField> fields{{"a", T::LongLong, mysql_unsigned_flag, 63, 20},
                                 {"b", T::Tiny, 0, 63, 1},
                                 {"c", T::Tiny, 0, 63, 4},
                                 {"d", T::VarString, 0, 63, 16},
                                 {"e", T::VarString, 0, 45, 64},
                                 {"f", T::Blob, 0, 63, 65535},
                                 {"g", T::Blob, 0, 45, 65535},
                                 {"h", T::NewDecimal, 0, 63, 12},
                                 {"i", T::String, mysql_enum_flag, 45, 4},
                                 {"j", T::Json, 0, 63, 0},
                                 {"k", T::Long, 0, 63, 11},
                                 {"l", T::Null, 0, 63, 0}};
  std::vector<std::string> names;
  for (const auto& column : mysql_columns(fields)) {
    names.push_back(column.type_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"BIGINT UNSIGNED", "BOOLEAN", "TINYINT", "VARBINARY",
                                             "VARCHAR", "BLOB", "TEXT", "DECIMAL", "ENUM", "JSON",
                                             "INT", "NULL"}));
}

struct MysqlCellCase {
  std::string type_name;
  // Values holding zero bytes are built with an explicit length, because a plain literal would be
  // cut at the first zero.
  std::optional<std::string> bytes;
  std::string cell_json;
};

class MysqlCells : public ::testing::TestWithParam<MysqlCellCase> {};

TEST_P(MysqlCells, ConvertByBaseName) {
  const auto& c = GetParam();
  std::vector<Column> columns{{"v", c.type_name}};
  std::vector<std::optional<std::string_view>> values{
      c.bytes ? std::optional<std::string_view>(*c.bytes) : std::nullopt};
  EXPECT_EQ(json(mysql_cells(columns, values)), "[" + c.cell_json + "]") << c.type_name;
  // Packed as a statement's rows are, the cell writes the same text and keeps its kind.
  PackedRow packed;
  pack_mysql_cells(mysql_cell_kinds(columns), values, packed);
  RowTable table;
  table.push_back(packed);
  base::JsonTextWriter out(table.text_bytes());
  table.write_json(out);
  EXPECT_EQ(std::move(out).finish(), "[[" + c.cell_json + "]]") << c.type_name;
  const bool number =
      (c.type_name == "DOUBLE" || c.type_name == "FLOAT") && c.cell_json.front() != '"';
  EXPECT_EQ(table[0].front().is_double(), number) << c.type_name << " " << c.cell_json;
  // Read back, the cell is the value the unpacked path makes, kind and all.
  EXPECT_EQ(table[0], mysql_cells(columns, values)) << c.type_name << " " << c.cell_json;
}

// BIT bytes are read as an unsigned number: no bytes give 0, eight FF bytes give a quoted
// 18446744073709551615, and nine bytes no longer fit 64 bits and become hex. A DATETIME or
// TIMESTAMP of one zero byte is null. BLOB keeps printable text, while GEOMETRY turns even ab into
// hex. An invalid byte in VARCHAR is replaced by U+FFFD, unlike PostgreSQL TEXT. That case splits
// its literals because the b would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, MysqlCells,
    ::testing::Values(
        MysqlCellCase{"BIGINT UNSIGNED", "18446744073709551615", R"("18446744073709551615")"},
        MysqlCellCase{"BOOLEAN", "1", "1"}, MysqlCellCase{"INT", "-7", "-7"},
        MysqlCellCase{"YEAR", "2024", "2024"}, MysqlCellCase{"INT", std::nullopt, "null"},
        MysqlCellCase{"INT UNSIGNED", "0000000042", "42"},
        MysqlCellCase{"BIGINT", "-9007199254740991", "-9007199254740991"},
        MysqlCellCase{"BIGINT", "9007199254740993", R"("9007199254740993")"},
        MysqlCellCase{"DOUBLE", "0.14285714285714285", "0.14285714285714285"},
        MysqlCellCase{"TIMESTAMP", std::string("\0", 1), "null"},
        MysqlCellCase{"DOUBLE", "2.5", "2.5"}, MysqlCellCase{"FLOAT", "1e400", R"("1e400")"},
        MysqlCellCase{"DOUBLE", "1e21", "1e+21"}, MysqlCellCase{"DOUBLE", "-0", "0"},
        MysqlCellCase{"DOUBLE", "100", "100"}, MysqlCellCase{"FLOAT", "1.0", "1"},
        MysqlCellCase{"DOUBLE", "-1.5e-7", "-1.5e-7"}, MysqlCellCase{"INT", "0", "0"},
        MysqlCellCase{"INT", "-0", "0"}, MysqlCellCase{"INT", "007", "7"},
        MysqlCellCase{"INT", "-120", "-120"},
        MysqlCellCase{"BIT", "\x01", "1"}, MysqlCellCase{"BIT", "", "0"},
        MysqlCellCase{"BIT", std::string(8, '\xFF'), R"("18446744073709551615")"},
        MysqlCellCase{"BIT", std::string(9, '\x01'), R"({"$hex":"010101010101010101"})"},
        MysqlCellCase{"BLOB", "printable text", R"("printable text")"},
        MysqlCellCase{"BLOB", std::string("\0\xFF", 2), R"({"$hex":"00ff"})"},
        MysqlCellCase{"VARBINARY", "\x01", R"({"$hex":"01"})"},
        MysqlCellCase{"GEOMETRY", "ab", R"({"$hex":"6162"})"},
        MysqlCellCase{"DECIMAL", "10.50", R"("10.50")"},
        MysqlCellCase{"DECIMAL", "12345678901234567890.123", R"("12345678901234567890.123")"},
        MysqlCellCase{"DATETIME", "2024-01-02 03:04:05", R"("2024-01-02 03:04:05")"},
        MysqlCellCase{"DATETIME", std::string("\0", 1), "null"},
        MysqlCellCase{"DATE", "0000-00-00", R"("0000-00-00")"},
        MysqlCellCase{"JSON", R"({"a":1})", R"("{\"a\":1}")"},
        MysqlCellCase{"VARCHAR", "eight ch", R"("eight ch")"},
        MysqlCellCase{"VARCHAR", "eight ch\"", R"("eight ch\"")"},
        MysqlCellCase{"VARCHAR", "a back\\slash", R"("a back\\slash")"},
        MysqlCellCase{"VARCHAR", "tab\there\x7F", "\"tab\\there\x7F\""},
        MysqlCellCase{"VARCHAR", "żółw", R"("żółw")"},
        MysqlCellCase{"VARCHAR",
                      "a\xFF"
                      "b",
                      "\"a\xEF\xBF\xBD"
                      "b\""},
        MysqlCellCase{"NULL", "x", "null"}));

TEST(MysqlCellsRow, OneCellPerColumnMissingValuesNull) {
  std::vector<Column> columns{{"a", "INT"}, {"b", "TEXT"}};
  std::vector<std::optional<std::string_view>> values{std::string_view("1")};
  EXPECT_EQ(json(mysql_cells(columns, values)), "[1,null]");
  EXPECT_EQ(json(mysql_cells({}, {})), "[]");
}

} // namespace
} // namespace lanternix::engines
