/*
 * Checks the statement builders as text in, text out, without a server. Most tests walk a table of
 * statements and print the failing one. An empty optional or a `std::monostate` stands for a
 * builder that declines, and those cases matter as much as the built texts, because the caller
 * then runs the statement as written or shows no estimate.
 */
#include "engines/sql/builders.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// Readable values for the builders' leading or middle `is_postgres` argument.
constexpr bool pg = true;
constexpr bool my = false;

// The limit goes on a line of its own, since after `-- note` on the same line it would be part of
// the comment. A closing semicolon is taken off first, and the words `LIMIT 3` inside a string do
// not count as a limit.
TEST(AddAutoLimit, PlainQueriesGetALimit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM t;", "SELECT * FROM t\nLIMIT 500"},
      {"SELECT * FROM t -- note", "SELECT * FROM t -- note\nLIMIT 500"},
      {"SELECT * FROM t; -- note", "SELECT * FROM t\nLIMIT 500"},
      {"WITH x AS (SELECT 1) SELECT * FROM x ORDER BY 1",
       "WITH x AS (SELECT 1) SELECT * FROM x ORDER BY 1\nLIMIT 500"},
      {"SELECT 1 UNION SELECT 2", "SELECT 1 UNION SELECT 2\nLIMIT 500"},
      {"  select a from t where b = 'LIMIT 3'  ;  ",
       "  select a from t where b = 'LIMIT 3'\nLIMIT 500"},
  };
  for (const auto& [statement, expected] : cases) {
    EXPECT_EQ(add_auto_limit(statement, pg, 500), expected) << statement;
  }
}

// Declined are statements that already bound their rows, lock them or write, those with an open
// bracket or string, and texts of two statements. A WITH that deletes is declined although its
// last part is a SELECT.
TEST(AddAutoLimit, OtherStatementsRunAsWritten) {
  for (const char* statement :
       {"SELECT * FROM t LIMIT 10", "SELECT * FROM t OFFSET 5",
        "SELECT * FROM t FETCH FIRST 3 ROWS ONLY", "SELECT * FROM t FOR UPDATE",
        "SELECT a INTO b FROM t", "VALUES (1)", "TABLE t", "SHOW TABLES", "SELECT (1",
        "SELECT 'open", "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
        "SELECT 1; SELECT 2", "DELETE FROM t", "(SELECT 1 LIMIT 1) UNION SELECT 2 FOR SHARE"}) {
    EXPECT_EQ(add_auto_limit(statement, pg, 500), std::nullopt) << statement;
  }
  EXPECT_EQ(add_auto_limit("SELECT * FROM t LOCK IN SHARE MODE", my, 5), std::nullopt);
  EXPECT_EQ(add_auto_limit("SELECT * FROM t LIMIT 1, 2", my, 5), std::nullopt);
}

// The closing quote character is doubled inside the name: `a"` becomes `"a"""` on PostgreSQL,
// while the other server's quote and the backslash stay as they are. A dot does not split the
// name.
TEST(QuoteIdent, HostileNamesStayOneIdentifier) {
  EXPECT_EQ(quote_ident(pg, "orders"), "\"orders\"");
  EXPECT_EQ(quote_ident(pg, "a\"; DROP TABLE x; --"), "\"a\"\"; DROP TABLE x; --\"");
  EXPECT_EQ(quote_ident(pg, "public.orders"), "\"public.orders\"");
  EXPECT_EQ(quote_ident(pg, "back`slash\\"), "\"back`slash\\\"");
  EXPECT_EQ(quote_ident(my, "a`; DROP TABLE x; --"), "`a``; DROP TABLE x; --`");
  EXPECT_EQ(quote_ident(my, "say \"hi\" \\"), "`say \"hi\" \\`");
  EXPECT_EQ(quote_ident(my, ""), "``");
  // The lengths are given because a plain C string would end at the zero byte; the expected five
  // bytes are quote, a, zero, b, quote.
  EXPECT_EQ(quote_ident(pg, std::string("a\0b", 3)), std::string("\"a\0b\"", 5));
}

struct EstimateCase {
  bool is_postgres;
  std::string statement;
  WriteEstimate expected;
};

// The count keeps the tables and the condition and drops SET, ORDER BY and comments. A literal
// LIMIT becomes the cap, so `LIMIT +7` gives 7, while `LIMIT ?` has no number to use and leaves
// the cap empty. Tables after FROM or USING join the target with a comma.
TEST(SqlEstimateQuery, CountsWhatAWriteTouches) {
  const std::vector<EstimateCase> cases = {
      {pg, "UPDATE t SET a = 1 WHERE b = 2", CountQuery{"SELECT COUNT(*) FROM t WHERE b = 2", {}}},
      {my, "UPDATE t SET a = 1 LIMIT 5", CountQuery{"SELECT COUNT(*) FROM t", 5}},
      {my, "UPDATE t SET a = 1 LIMIT ?", CountQuery{"SELECT COUNT(*) FROM t", {}}},
      {pg, "UPDATE t SET a = u.a FROM u JOIN v ON v.id = u.id WHERE t.id = u.id",
       CountQuery{"SELECT COUNT(*) FROM t, u JOIN v ON v.id = u.id WHERE t.id = u.id", {}}},
      {my, "UPDATE t JOIN u ON t.id = u.id SET t.a = 1",
       CountQuery{"SELECT COUNT(*) FROM t JOIN u ON t.id = u.id", {}}},
      {pg, "DELETE FROM t USING u WHERE t.id = u.id",
       CountQuery{"SELECT COUNT(*) FROM t, u WHERE t.id = u.id", {}}},
      {my, "DELETE FROM t WHERE a = 'x' /* why */ AND b = 2 ORDER BY a LIMIT +7",
       CountQuery{"SELECT COUNT(*) FROM t WHERE a = 'x' AND b = 2", 7}},
      {my, "DELETE t FROM t JOIN u ON t.a = u.a WHERE u.b = 1",
       CountQuery{"SELECT COUNT(*) FROM t JOIN u ON t.a = u.a WHERE u.b = 1", {}}},
      {pg, "INSERT INTO t VALUES (1), (2), (3)", KnownRowCount{3}},
      {my, "INSERT INTO t SET a = 1", KnownRowCount{1}},
      {pg, "INSERT INTO t SELECT * FROM u",
       CountQuery{"SELECT COUNT(*) FROM (SELECT * FROM u) AS ltn_estimate", {}}},
      {pg, "INSERT INTO t (a) SELECT a FROM u JOIN v ON u.id = v.id ON CONFLICT DO NOTHING",
       CountQuery{"SELECT COUNT(*) FROM (SELECT a FROM u JOIN v ON u.id = v.id) AS ltn_estimate",
                  {}}},
      {pg, "INSERT INTO t DEFAULT VALUES", std::monostate{}},
      {pg, "TRUNCATE a, b", CountQuery{"SELECT COUNT(*) FROM a", {}}},
      {pg, "DROP TABLE a", CountQuery{"SELECT COUNT(*) FROM a", {}}},
      {pg, "DROP TABLE IF EXISTS \"S\".\"T\"", CountQuery{"SELECT COUNT(*) FROM \"S\".\"T\"", {}}},
      {pg, "DROP TABLE a, b", std::monostate{}},
      {pg, "DROP VIEW v", std::monostate{}},
      {pg, "UPDATE t SET a = 'open", std::monostate{}},
      {pg, "DELETE FROM a; DELETE FROM b", std::monostate{}},
      // The count query runs before anyone approved the write; it must only read.
      {pg, "DELETE FROM t WHERE pg_terminate_backend(42)", std::monostate{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql_estimate_query(c.is_postgres, c.statement), c.expected) << c.statement;
  }
}

// The keyword must end at a space or a line break: with a tab after it, or as the start of
// `EXPLAINED`, it stays. Leading blanks go even when there is no keyword to remove.
TEST(StripExplain, RemovesTheLeadingKeyword) {
  EXPECT_EQ(strip_explain("explain select 1"), "select 1");
  EXPECT_EQ(strip_explain("  EXPLAIN\n  SELECT 1"), "SELECT 1");
  EXPECT_EQ(strip_explain("EXPLAIN\tSELECT 1"), "EXPLAIN\tSELECT 1");
  EXPECT_EQ(strip_explain("  SELECT 1"), "SELECT 1");
  EXPECT_EQ(strip_explain("EXPLAINED x"), "EXPLAINED x");
}

} // namespace
} // namespace lanternix::engines
