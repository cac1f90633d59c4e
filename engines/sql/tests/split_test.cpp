/*
 * Table-driven checks of split_statements, which cuts a script into statements, and of sql_tokens,
 * which turns SQL text into tokens with a kind and a text. A row of the case table carries a
 * script, a dialect flag and the exact statements expected; gtest makes one test per row, and a
 * single body compares the two lists. The token tests call sql_tokens directly, with dense inputs
 * that put many token forms side by side. The tests share no state, so they can run in any order
 * or alone.
 */
#include "engines/sql/lexer.hpp"
#include "engines/sql/split.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

using Statements = std::vector<std::string>;

// One row of the case table. Rows are brace-initialised by position, so the order of these fields
// is part of how every row below is read.
struct SplitCase {
  // Becomes the last part of the gtest test name, so it must be unique among the rows and hold
  // only letters, digits and underscores; gtest refuses to register the suite otherwise.
  const char* name;
  // True reads the script by PostgreSQL rules, false by MySQL rules, and the same text can give
  // different lists. SELECT 'it\'s'; SELECT 2 is two statements for MySQL, where the backslash
  // keeps the string open past the quote. It is one for PostgreSQL, where the string closes right
  // after the backslash and the quote after the s opens another that never ends.
  bool is_postgres;
  std::string text;
  // The statements in script order, without the delimiter that ended each one and without the
  // whitespace around it. Line breaks and comments within a statement stay as written. An empty
  // list means the script holds nothing to run, as with blanks or comments alone.
  Statements expected;
};

// Needs no set-up of its own; it ties the suite name to the parameter type that GetParam returns.
class SplitStatements : public ::testing::TestWithParam<SplitCase> {};

// Runs once per row. Comparing whole vectors checks the count, the order and the exact text
// together, so a lost, extra or untrimmed statement fails the row.
TEST_P(SplitStatements, CutsWhereTheServerWould) {
  const auto& c = GetParam();
  // The script is added to the failure message, since the two lists alone do not show which
  // delimiter was cut or passed over.
  EXPECT_EQ(split_statements(c.text, c.is_postgres), c.expected) << c.text;
}

// Names for the is_postgres flag, so a row shows its dialect instead of a bare true or false.
constexpr bool pg = true;
constexpr bool my = false;

// Rows run from plain delimiters through quotes and comments to DELIMITER commands and routine
// bodies. In mysql_compound_block, BEGIN opens a block and IF a second one inside it, so the
// semicolon after SELECT 1 does not cut. END IF closes only the inner block, which keeps SELECT 2
// in the body; the next END closes the outer one, and the semicolon behind it is the first cut,
// leaving CALL p() as the second statement. The lambda at the end names each test after its row,
// where gtest would otherwise use the row's index.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitStatements,
    ::testing::Values(
        SplitCase{"two", pg, "SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
        SplitCase{"empty_statements_dropped", my, "SELECT 1;;;", {"SELECT 1"}},
        SplitCase{"trailing_text_without_delimiter",
                  pg,
                  "SELECT 1;\n  SELECT 2  ",
                  {"SELECT 1", "SELECT 2"}},
        SplitCase{
            "quoted_semicolon", pg, "SELECT ';' AS x; SELECT 2", {"SELECT ';' AS x", "SELECT 2"}},
        SplitCase{"quoted_identifier_semicolon",
                  pg,
                  "SELECT 1 AS \"a;b\"; SELECT 2",
                  {"SELECT 1 AS \"a;b\"", "SELECT 2"}},
        SplitCase{"comments_only", pg, "-- one\n/* two */", {}},
        SplitCase{"blank", my, " \n\t ", {}},
        SplitCase{"leading_comment_kept", pg, "-- note\nSELECT 1", {"-- note\nSELECT 1"}},
        SplitCase{"comment_with_semicolon",
                  pg,
                  "SELECT 1 -- a; b\n; SELECT 2",
                  {"SELECT 1 -- a; b", "SELECT 2"}},
        SplitCase{"mysql_backslash_keeps_string_open",
                  my,
                  "SELECT 'it\\'s'; SELECT 2",
                  {"SELECT 'it\\'s'", "SELECT 2"}},
        SplitCase{"pg_backslash_is_ordinary",
                  pg,
                  "SELECT 'it\\'s'; SELECT 2",
                  {"SELECT 'it\\'s'; SELECT 2"}},
        SplitCase{
            "pg_escape_string", pg, "SELECT E'it\\'s'; SELECT 2", {"SELECT E'it\\'s'", "SELECT 2"}},
        // A name ending in e before a quote is a typed literal, not an escape string.
        SplitCase{"pg_name_before_quote_is_no_escape",
                  pg,
                  "SELECT name'\\'; DELETE FROM t; SELECT 'x'",
                  {"SELECT name'\\'", "DELETE FROM t", "SELECT 'x'"}},
        SplitCase{"pg_empty_dollar_tag",
                  pg,
                  "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql; SELECT 2",
                  {"CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql", "SELECT 2"}},
        SplitCase{"pg_named_dollar_tag",
                  pg,
                  "DO $body$ BEGIN PERFORM 1; END $body$; SELECT 2",
                  {"DO $body$ BEGIN PERFORM 1; END $body$", "SELECT 2"}},
        SplitCase{"pg_positional_parameter", pg, "SELECT $1; SELECT 2", {"SELECT $1", "SELECT 2"}},
        // `$` inside a PostgreSQL name (a$$b$) and a name of non-ASCII symbols (€$$) are
        // identifiers there, not dollar quotes.
        SplitCase{"pg_dollar_inside_name",
                  pg,
                  "SELECT 1 AS a$$b$; DELETE FROM t; --$b$",
                  {"SELECT 1 AS a$$b$", "DELETE FROM t"}},
        SplitCase{"pg_symbol_name_before_dollars",
                  pg,
                  "SELECT 1 AS €$$; DELETE FROM t; SELECT $$x$$",
                  {"SELECT 1 AS €$$", "DELETE FROM t", "SELECT $$x$$"}},
        SplitCase{
            "nested_comment", pg, "/* a /* b; */ c; */ SELECT 1", {"/* a /* b; */ c; */ SELECT 1"}},
        // MySQL ends a comment at its first */.
        SplitCase{"mysql_comments_do_not_nest",
                  my,
                  "/* a /* b */ SELECT 1; SELECT 2",
                  {"/* a /* b */ SELECT 1", "SELECT 2"}},
        SplitCase{"mysql_executable_comment_is_sql",
                  my,
                  "SELECT 1 /*! ; DELETE FROM t */",
                  {"SELECT 1 /*!", "DELETE FROM t */"}},
        SplitCase{
            "mysql_dash_needs_space", my, "SELECT 1--1; SELECT 2", {"SELECT 1--1", "SELECT 2"}},
        SplitCase{"mysql_hash_comment",
                  my,
                  "SELECT 1 # x; y\n; SELECT 2",
                  {"SELECT 1 # x; y", "SELECT 2"}},
        SplitCase{"mysql_delimiter",
                  my,
                  "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\n"
                  "CALL p();",
                  {"CREATE PROCEDURE p() BEGIN SELECT 1; END", "CALL p()"}},
        SplitCase{"mysql_delimiter_lower_case",
                  my,
                  "delimiter //\nSELECT 1; SELECT 2//\ndelimiter ;\nSELECT 3",
                  {"SELECT 1; SELECT 2", "SELECT 3"}},
        SplitCase{"delimiter_ordinary_on_postgres",
                  pg,
                  "DELIMITER //\nSELECT 1",
                  {"DELIMITER //\nSELECT 1"}},
        SplitCase{
            "delimiters_word_is_text", my, "DELIMITERS x; SELECT 1", {"DELIMITERS x", "SELECT 1"}},
        SplitCase{"delimiter_alone_at_end", my, "SELECT 1;\nDELIMITER ", {"SELECT 1"}},
        SplitCase{
            "mysql_compound_block",
            my,
            "CREATE PROCEDURE p() BEGIN IF a THEN SELECT 1; END IF; SELECT 2; END; CALL p()",
            {"CREATE PROCEDURE p() BEGIN IF a THEN SELECT 1; END IF; SELECT 2; END", "CALL p()"}},
        SplitCase{"case_expression_in_routine",
                  my,
                  "CREATE FUNCTION f() RETURNS int BEGIN RETURN CASE WHEN 1 THEN 2 END; END; "
                  "SELECT 1",
                  {"CREATE FUNCTION f() RETURNS int BEGIN RETURN CASE WHEN 1 THEN 2 END; END",
                   "SELECT 1"}},
        SplitCase{
            "nested_block_before_if",
            my,
            "DELIMITER $$\nCREATE PROCEDURE p() BEGIN BEGIN SELECT 1; END; IF a THEN SELECT "
            "2; END IF; END$$\nCREATE PROCEDURE q() BEGIN SELECT 3; END$$\nDELIMITER ;\n"
            "CALL p();",
            {"CREATE PROCEDURE p() BEGIN BEGIN SELECT 1; END; IF a THEN SELECT 2; END IF; END",
             "CREATE PROCEDURE q() BEGIN SELECT 3; END", "CALL p()"}},
        SplitCase{"nested_block_before_while",
                  my,
                  "delimiter //\nCREATE PROCEDURE p() BEGIN DECLARE i INT DEFAULT 0; BEGIN SELECT "
                  "1; END; WHILE i < 3 DO SET i = i + 1; END WHILE; END //\nSELECT 2//",
                  {"CREATE PROCEDURE p() BEGIN DECLARE i INT DEFAULT 0; BEGIN SELECT 1; END; WHILE "
                   "i < 3 DO SET i = i + 1; END WHILE; END",
                   "SELECT 2"}},
        // The client cuts at a delimiter of the text's choosing wherever it stands outside quotes
        // and comments, inside a routine's body too.
        SplitCase{"chosen_delimiter_cuts_inside_a_body",
                  my,
                  "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1$$ END$$",
                  {"CREATE PROCEDURE p() BEGIN SELECT 1", "END"}},
        SplitCase{"chosen_delimiter_in_quotes_and_comments",
                  my,
                  "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT '$$', \"$$\", `a$$b` -- $$\n; "
                  "/* $$ */ # $$\nEND$$ SELECT 2",
                  {"CREATE PROCEDURE p() BEGIN SELECT '$$', \"$$\", `a$$b` -- $$\n; /* $$ */ # "
                   "$$\nEND",
                   "SELECT 2"}},
        // At ";" a body stays whole; the END of "END;" closes the block before it and the next
        // IF, WHILE or CASE opens its own.
        SplitCase{
            "nested_block_before_if_at_semicolons",
            my,
            "CREATE PROCEDURE p() BEGIN BEGIN SELECT 1; END; IF a THEN SELECT 2; END IF; "
            "END; CALL p()",
            {"CREATE PROCEDURE p() BEGIN BEGIN SELECT 1; END; IF a THEN SELECT 2; END IF; END",
             "CALL p()"}},
        SplitCase{"case_after_case_at_semicolons",
                  my,
                  "CREATE FUNCTION f() RETURNS int BEGIN RETURN (CASE WHEN 1 THEN 2 END) + CASE "
                  "WHEN 1 THEN 3 END; END; SELECT f()",
                  {"CREATE FUNCTION f() RETURNS int BEGIN RETURN (CASE WHEN 1 THEN 2 END) + CASE "
                   "WHEN 1 THEN 3 END; END",
                   "SELECT f()"}},
        SplitCase{
            "end_and_its_word_apart_by_a_comment",
            my,
            "CREATE PROCEDURE p() BEGIN IF a THEN SELECT 1; END /* x */ IF; END; CALL p()",
            {"CREATE PROCEDURE p() BEGIN IF a THEN SELECT 1; END /* x */ IF; END", "CALL p()"}},
        SplitCase{"begin_outside_routine",
                  my,
                  "CREATE TABLE t (a int); INSERT INTO t VALUES (1)",
                  {"CREATE TABLE t (a int)", "INSERT INTO t VALUES (1)"}},
        SplitCase{"word_delimiter_never_matches",
                  my,
                  "DELIMITER go\nSELECT 1 go SELECT 2",
                  {"SELECT 1 go SELECT 2"}},
        // The command-line client drops plain comments, so a DELIMITER line after comment
        // lines is still its command; after a statement or a comment on its own line, or after
        // a versioned comment (which the client sends), it is text.
        SplitCase{"delimiter_after_comment_lines",
                  my,
                  "-- licence\n# more\n/* and\n more */\n  DELIMITER $$\n"
                  "CREATE PROCEDURE p() BEGIN SELECT 1; END$$\n-- x\nDELIMITER ;\nCALL p();",
                  {"CREATE PROCEDURE p() BEGIN SELECT 1; END", "CALL p()"}},
        SplitCase{"delimiter_after_a_statement_on_its_line",
                  my,
                  "SELECT 1; DELIMITER //\nSELECT 2//",
                  {"SELECT 1", "DELIMITER //\nSELECT 2//"}},
        SplitCase{"delimiter_after_a_comment_on_its_line",
                  my,
                  "/* a */ DELIMITER //\nSELECT 1//",
                  {"/* a */ DELIMITER //\nSELECT 1//"}},
        SplitCase{"delimiter_after_a_versioned_comment",
                  my,
                  "/*!99999 x */\nDELIMITER //\nSELECT 1//",
                  {"/*!99999 x */\nDELIMITER //\nSELECT 1//"}},
        // The client drops a line that starts with "--" whatever follows; the server would
        // read "---" as a minus before a comment.
        SplitCase{"client_comment_lines_left_out",
                  my,
                  "SELECT 1;\n--- one\n---two\nSELECT 2;\n-- kept\nSELECT 3",
                  {"SELECT 1", "SELECT 2", "-- kept\nSELECT 3"}},
        SplitCase{
            "dashes_inside_a_statement_stay", my, "SELECT 1\n--- x\n, 2", {"SELECT 1\n--- x\n, 2"}},
        SplitCase{"for_loop_nests",
                  my,
                  "CREATE PROCEDURE p() BEGIN FOR i IN 1..3 DO SELECT i; END FOR; SELECT 2; END; "
                  "CALL p()",
                  {"CREATE PROCEDURE p() BEGIN FOR i IN 1..3 DO SELECT i; END FOR; SELECT 2; END",
                   "CALL p()"}},
        SplitCase{"unclosed_quote_runs_to_end", pg, "SELECT 'a; SELECT 2", {"SELECT 'a; SELECT 2"}},
        SplitCase{"unclosed_comment_runs_to_end", my, "SELECT 1; /* x; SELECT 2", {"SELECT 1"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Words come out in upper case, and a dotted name stays one Word. Strings and quoted identifiers
// lose their quotes and escapes but keep their case. Whitespace and plain comments give no token.
TEST(SqlTokens, KindsAndTexts) {
  using K = SqlTokenKind;
  // The doubled quotes in 'it''s' and "a""b" shrink to one. $1 is the Symbol $ followed by the
  // Number 1, while $t$ opens a String that keeps its inner spaces and semicolon. E'a\'b' yields
  // a'b because the E prefix turns backslash escapes on. # is a plain Symbol here, not the start
  // of a comment. The last word shows that upper-casing goes beyond ASCII: the single letter ß
  // becomes SS.
  const std::vector<SqlToken> pg_tokens = {
      {K::Word, "SELECT"},      {K::String, "it's"},  {K::Symbol, ","},
      {K::QuotedIdent, "a\"b"}, {K::Symbol, ","},     {K::Word, "PG_CATALOG.NEXTVAL"},
      {K::Symbol, "("},         {K::Symbol, "$"},     {K::Number, "1"},
      {K::Symbol, ")"},         {K::Symbol, ","},     {K::String, " x; "},
      {K::Symbol, ","},         {K::String, "a'b"},   {K::Symbol, "#"},
      {K::Number, "1.5e3"},     {K::Word, "STRASSE"},
  };
  EXPECT_EQ(sql_tokens("select 'it''s', \"a\"\"b\", pg_catalog.nextval($1), $t$ x; $t$, "
                       "E'a\\'b' # 1.5e3 -- gone\n /* gone /* too */ */ straße",
                       true),
            pg_tokens);
  const std::vector<SqlToken> my_tokens = {
      {K::Word, "SET"},        {K::Word, "@@GLOBAL.X"}, {K::Symbol, "="},  {K::String, "a'b"},
      {K::QuotedIdent, "c`d"}, {K::Symbol, "$"},        {K::Word, "FROM"},
  };
  // The # comment stops at the newline; were it to run on, the backquoted name and everything
  // after it would be missing from the result.
  EXPECT_EQ(sql_tokens("SET @@global.x = \"a\\'b\" # c\n`c``d` $ /*! FROM */", false), my_tokens);
}

// Input without any SQL has to give an empty vector, with no token standing in for the end of the
// text.
TEST(SqlTokens, CommentsOnlyGiveNothing) {
  // The # part vanishes only because the flag is false; with PostgreSQL rules it would leave a
  // Symbol and a Word, as the test above shows for #.
  EXPECT_TRUE(sql_tokens("-- a\n/* b */ # c", false).empty());
  EXPECT_TRUE(sql_tokens("   ", true).empty());
}

} // namespace
} // namespace lanternix::engines
