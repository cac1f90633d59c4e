/*
 * Checks the SQL text built for browsing a table: the quoted table name from table_column_ref and
 * the WHERE clause from table_filter_where. Both results are compared as exact strings or as
 * errors, so spacing and line breaks count too. Nothing is executed; the expected text itself
 * shows how quotes in names and values are escaped.
 */
#include "engines/sql/table_filter.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

TablePageRequest page(EngineKind kind, std::vector<TableFilter> filters) {
  return {kind, "t", std::nullopt, std::move(filters)};
}

TEST(TableColumnRef, QuotesSchemaAndTable) {
  TablePageRequest request{EngineKind::Postgres, "public.orders", "public", {}};
  EXPECT_EQ(table_column_ref(request), "\"public\".\"orders\"");
  // Without a schema the dot is just part of the name, so public.orders becomes one identifier.
  // With the schema set to public, the matching prefix was taken off the table name first. An
  // empty schema counts as none.
  request.schema.reset();
  EXPECT_EQ(table_column_ref(request), "\"public.orders\"");
  request.schema = "";
  EXPECT_EQ(table_column_ref(request), "\"public.orders\"");
  request = {EngineKind::Mysql, "a`b", "ignored", {}};
  EXPECT_EQ(table_column_ref(request), "`a``b`");
  request = {EngineKind::Postgres, "x\"; DROP TABLE y; --", "s\"", {}};
  EXPECT_EQ(table_column_ref(request), "\"s\"\"\".\"x\"\"; DROP TABLE y; --\"");
  request.kind = EngineKind::Redis;
  EXPECT_EQ(table_column_ref(request).error().text, "table data is for MySQL / PostgreSQL");
}

// The expected clause includes its leading newline; an empty string means the filter adds no
// condition.
struct FilterCase {
  EngineKind kind;
  TableFilter filter;
  std::string where;
};

TEST(TableFilterWhere, OneConditionPerOperator) {
  const auto pg = EngineKind::Postgres;
  const auto my = EngineKind::Mysql;
  // An IN list is cut at commas, trimmed, and rid of blanks: "1, ,2" gives '1' and '2', while ","
  // leaves nothing and so no clause. For MySQL, a value holding a backslash is written as hex.
  const std::vector<FilterCase> cases = {
      {pg, {"a", "=", "1", ""}, "\nWHERE \"a\" = '1'"},
      {pg, {"a", "!=", "x", ""}, "\nWHERE \"a\" <> 'x'"},
      {my, {"a", "<", "1", ""}, "\nWHERE `a` < '1'"},
      {my, {"a", ">=", "1", ""}, "\nWHERE `a` >= '1'"},
      {pg, {"a", "in", "1, ,2", ""}, "\nWHERE \"a\" IN ('1', '2')"},
      {pg, {"a", "in", ",", ""}, ""},
      {pg, {"a", "not_in", "1", ""}, "\nWHERE (\"a\" NOT IN ('1') OR \"a\" IS NULL)"},
      {pg, {"a", "like", "%x%", ""}, "\nWHERE CAST(\"a\" AS text) LIKE '%x%'"},
      {my, {"a", "not_like", "%x%", ""}, "\nWHERE `a` NOT LIKE '%x%'"},
      {pg, {"a", "null", "ignored", ""}, "\nWHERE \"a\" IS NULL"},
      {my, {"a", "not_null", "", ""}, "\nWHERE `a` IS NOT NULL"},
      {pg, {"a", "between", "1", "9"}, "\nWHERE \"a\" BETWEEN '1' AND '9'"},
      {pg, {"  ", "=", "1", ""}, ""},
      // Hostile names and values stay one identifier and one literal.
      {pg,
       {"a\" = \"a\" OR \"b", "=", "x' OR '1'='1", ""},
       "\nWHERE \"a\"\" = \"\"a\"\" OR \"\"b\" = 'x'' OR ''1''=''1'"},
      {my,
       {"a` OR 1 -- ", "=", "\\' OR 1=1 -- ", ""},
       "\nWHERE `a`` OR 1 -- ` = _utf8mb4 X'5c27204f5220313d31202d2d20'"},
      {my, {"a", "in", "x\\,y'", ""}, "\nWHERE `a` IN (_utf8mb4 X'785c', 'y''')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table_filter_where(page(c.kind, {c.filter})), c.where) << c.filter.op;
  }
}

TEST(TableFilterWhere, JoinsConditionsAndFailsWhole) {
  // The filter with the empty column is skipped, so AND joins only the other two.
  const auto two = table_filter_where(
      page(EngineKind::Postgres, {{"a", "=", "1", ""}, {"", "=", "2", ""}, {"b", "null", "", ""}}));
  EXPECT_EQ(two, "\nWHERE \"a\" = '1'\n  AND \"b\" IS NULL");
  const auto unknown =
      table_filter_where(page(EngineKind::Postgres, {{"a", "=", "1", ""}, {"b", "LIKE", "x", ""}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), query_error("unknown filter operator LIKE"));
  // The explicit length of 2 keeps the NUL; built from the literal alone, the string would end
  // after the 9.
  const auto nul =
      table_filter_where(page(EngineKind::Mysql, {{"a", "between", "1", std::string("9\0", 2)}}));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), query_error("a filter value can't contain a NUL character"));
  EXPECT_EQ(table_filter_where(page(EngineKind::Mongo, {})).error(),
            unsupported_error("table data is for MySQL / PostgreSQL"));
  EXPECT_EQ(table_filter_value(EngineKind::Mysql, " a "), "` a `");
}

} // namespace
} // namespace lanternix::engines
