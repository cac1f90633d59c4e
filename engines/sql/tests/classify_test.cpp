/*
 * Checks how SQL text is judged to be a read or a write for PostgreSQL and MySQL, and how each
 * write is explained. Tables of cases feed one test body, which passes the statement and a dialect
 * flag to the classifier and compares the keyword, the write flag and the reason. The tables go
 * from plain keywords through queries, EXPLAIN and DECLARE to writes that sit behind function
 * calls, quoting, comments or session settings. The closing tests cover finding the statement
 * behind EXPLAIN, and splitting a text into statements whose reasons are joined into one verdict.
 */
#include "engines/sql/classify.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// One statement with its full expected verdict. The tables fill the fields by position, so
// swapping statement and keyword would still compile, both being strings, and would quietly change
// what each row means.
struct ClassCase {
  // Becomes part of the test's name through the lambda at the end of each table, so it must be
  // unique within its table and use just letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // Selects the dialect, which can change the verdict for the same keyword: RESET of an ordinary
  // setting is a read for PostgreSQL, while RESET MASTER changes server state in MySQL.
  bool is_postgres;
  // Handed over as written, comments and quotes included. It may hold several statements: for
  // "SELECT 1; DELETE FROM t" the keyword comes from the SELECT and the reason from the DELETE, so
  // a harmless start does not hide a later write.
  std::string statement;
  // The leading word in lower case, even when a later part decides the verdict: EXPLAIN ANALYZE
  // DELETE still has explain here. Opening brackets are passed over, so "(SELECT 1) UNION ..."
  // gives select, and a text with no word at all gives unknown.
  std::string keyword;
  // Compared in full, so rewording a reason in the classifier breaks the rows that quote it. The
  // dots in "SELECT … INTO writes" are one ellipsis character, not three full stops, and function
  // names are reported in lower case without their schema or quotes.
  std::optional<std::string> reason; // nothing for a read
};

class ClassifySql : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassifySql, JudgesReadsAndWrites) {
  const auto& c = GetParam();
  const SqlClass verdict = classify_sql(c.statement, c.is_postgres);
  EXPECT_EQ(verdict.keyword, c.keyword) << c.statement;
  // Ties the flag to the reason: a write must explain itself and a read must carry no reason. A
  // row therefore needs no separate field for the flag.
  EXPECT_EQ(verdict.write, c.reason.has_value()) << c.statement;
  EXPECT_EQ(verdict.reason, c.reason) << c.statement;
}

// These two names are passed as is_postgres, so each row shows its dialect at a glance instead of
// a bare true or false.
constexpr bool pg = true;
constexpr bool my = false;
// Stands in the reason position, so a row ending in this name expects a read.
const std::nullopt_t read = std::nullopt;

// What cannot be classified counts as a write: a lone bracket gets the keyword unknown and a
// reason. SET is judged by its target. SET @a = 1 is a read, GLOBAL, PERSIST, PASSWORD and
// @@global change the server's configuration, and sql_mode or standard_conforming_strings are
// writes because they move where a string literal ends. The classifier is given no session state,
// so after such a change it could read later statements differently from the server. CHECK TABLE
// and CHECK VIEW have a reason of their own, while other forms of CHECK get the general one.
INSTANTIATE_TEST_SUITE_P(
    Keywords, ClassifySql,
    ::testing::Values(
        ClassCase{"select", pg, "select 1", "select", read},
        ClassCase{"insert", pg, "INSERT INTO t VALUES (1)", "insert",
                  "INSERT modifies data or schema"},
        ClassCase{"call", my, "CALL p()", "call", "CALL modifies data or schema"},
        ClassCase{"analyze", pg, "ANALYZE t", "analyze", "ANALYZE modifies data or schema"},
        ClassCase{"symbols_only", pg, "(", "unknown",
                  "could not classify the statement; treated as a write"},
        ClassCase{"show", my, "SHOW TABLES", "show", read},
        ClassCase{"begin", pg, "BEGIN", "begin", read},
        ClassCase{"start", my, "START TRANSACTION", "start", read},
        ClassCase{"begin_work", my, "BEGIN WORK", "begin", read},
        ClassCase{"commit", pg, "COMMIT", "commit", read},
        ClassCase{"use", my, "USE shop", "use", read},
        ClassCase{"pg_set", pg, "SET search_path = x", "set", read},
        ClassCase{"pg_set_read_write", pg, "SET default_transaction_read_only = off", "set",
                  "changes the read-only setting"},
        ClassCase{"my_set_names", my, "SET NAMES utf8mb4", "set", read},
        ClassCase{"my_set_user_variable", my, "SET @a = 1", "set", read},
        ClassCase{"my_set_global", my, "SET GLOBAL x = 1", "set", "changes server configuration"},
        ClassCase{"my_set_persist", my, "SET PERSIST x = 1", "set", "changes server configuration"},
        ClassCase{"my_set_password", my, "SET PASSWORD = 'x'", "set",
                  "changes server configuration"},
        ClassCase{"my_set_default_role", my, "SET DEFAULT ROLE r TO u", "set",
                  "changes server configuration"},
        ClassCase{"my_set_global_variable", my, "SET @@global.max_connections = 10", "set",
                  "changes server configuration"},
        ClassCase{"copy_to", pg, "COPY t TO STDOUT", "copy", read},
        ClassCase{"copy_to_program", pg, "COPY t TO PROGRAM 'gzip > /tmp/t.gz'", "copy",
                  "COPY … TO PROGRAM runs a command on the server"},
        ClassCase{"scs_off", pg, "SET standard_conforming_strings = off", "set",
                  "changes how the server reads string literals"},
        ClassCase{"scs_local", pg, "set local Standard_Conforming_Strings to 'off'", "set",
                  "changes how the server reads string literals"},
        ClassCase{"search_path", pg, "SET search_path = x", "set", read},
        ClassCase{"sql_mode", my, "SET sql_mode = 'NO_BACKSLASH_ESCAPES'", "set",
                  "changes how the server reads string literals"},
        ClassCase{"sql_mode_session", my, "SET @@session.sql_mode = 'ANSI_QUOTES'", "set",
                  "changes how the server reads string literals"},
        ClassCase{"sql_mode_plain", my, "set @@sql_mode = ''", "set",
                  "changes how the server reads string literals"},
        ClassCase{"set_names", my, "SET NAMES utf8mb4", "set", read},
        ClassCase{"copy_from", pg, "COPY t FROM STDIN", "copy", "COPY … FROM loads data"},
        ClassCase{"check_table", my, "CHECK TABLE t", "check",
                  "CHECK TABLE records its result and locks what it checks"},
        ClassCase{"check_view", my, "check view v", "check",
                  "CHECK VIEW records its result and locks what it checks"},
        ClassCase{"check_other", my, "CHECK t", "check", "CHECK modifies data or schema"},
        ClassCase{"pg_reset", pg, "RESET search_path", "reset", read},
        ClassCase{"my_reset", my, "RESET MASTER", "reset", "RESET changes server state"},
        ClassCase{"checksum_table", my, "CHECKSUM TABLE t", "checksum", read},
        ClassCase{"checksum_other", my, "CHECKSUM t", "checksum", "CHECKSUM"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Queries, ClassifySql,
    ::testing::Values(
        ClassCase{"nextval", pg, "SELECT nextval('s')", "select", "calls nextval()"},
        ClassCase{"qualified_nextval", pg, "SELECT pg_catalog.nextval('s')", "select",
                  "calls nextval()"},
        ClassCase{"function_name_in_string", pg, "SELECT 'nextval'", "select", read},
        ClassCase{"for_update", pg, "SELECT * FROM t FOR UPDATE", "select",
                  "locking read (FOR UPDATE / FOR SHARE)"},
        ClassCase{"lock_in_share_mode", my, "SELECT * FROM t LOCK IN SHARE MODE", "select",
                  "locking read (FOR UPDATE / FOR SHARE)"},
        ClassCase{"locking_read_that_does_not_parse", my, "SELECT * FROM t WHERE ) FOR UPDATE (",
                  "select", "locking read"},
        ClassCase{"with_delete_returning", pg,
                  "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "with",
                  "WITH d: data-modifying statement inside the query"},
        ClassCase{"with_insert", pg, "WITH x AS (SELECT 1 AS a) INSERT INTO t SELECT a FROM x",
                  "with", "data-modifying statement inside the query"},
        ClassCase{"with_read_only", pg, "WITH x AS (SELECT 1) SELECT * FROM x", "with", read},
        ClassCase{"with_that_does_not_parse", pg, "WITH x AS (SELECT 1 UPDATE t SET a = 1", "with",
                  "data-modifying statement inside WITH"},
        ClassCase{"select_into", pg, "SELECT a INTO b FROM t", "select", "SELECT … INTO writes"},
        ClassCase{"select_into_outfile", my, "SELECT * FROM t INTO OUTFILE '/tmp/x'", "select",
                  "SELECT … INTO writes"},
        ClassCase{"union", pg, "SELECT * FROM t1 UNION SELECT * FROM t2", "select", read},
        ClassCase{"union_into", pg, "(SELECT 1) UNION (SELECT a INTO b FROM t)", "select",
                  "SELECT … INTO writes"},
        ClassCase{"lock_inside_expression", pg,
                  "SELECT * FROM t WHERE id IN (SELECT id FROM u FOR UPDATE)", "select", read},
        ClassCase{"values", pg, "VALUES (1), (2)", "values", read},
        ClassCase{"table", pg, "TABLE t", "table", read},
        // Hidden in what MySQL reads as SQL, not as a comment.
        ClassCase{"mysql_executable_comment", my, "SELECT 1 /*! INTO OUTFILE '/tmp/x' */", "select",
                  "SELECT … INTO writes"},
        ClassCase{"mysql_non_nesting_comment", my, "SELECT 1 /* /* */ INTO OUTFILE '/tmp/x' -- */",
                  "select", "SELECT … INTO writes"},
        ClassCase{"mysql_dash_without_space", my, "SELECT 1--1 INTO OUTFILE '/tmp/x'", "select",
                  "SELECT … INTO writes"},
        ClassCase{"pg_dollar_after_symbol_name", pg, "SELECT €$$, nextval('s'), $$x$$ FROM t",
                  "select", "calls nextval()"},
        // Several statements under another MySQL delimiter reach the server as one text.
        ClassCase{"several_statements", my, "SELECT 1; DELETE FROM t", "select",
                  "DELETE modifies data or schema"},
        ClassCase{"several_reads", my, "SET @a = 1; SELECT @a", "set", read}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Plain EXPLAIN does not run its statement, so EXPLAIN DELETE is a read. With ANALYZE the
// statement runs, so its own verdict applies, prefixed with "EXPLAIN ANALYZE executes:", and an
// unknown statement such as foo is a write. ANALYZE must be found anywhere in the option list,
// even in eighth place, but not as a column name after SELECT, and a SELECT inside a comment must
// not be taken for the target. DECLARE is judged by the query after FOR and adds no prefix; with
// no query, as in DECLARE x INT, the reason is just the keyword.
INSTANTIATE_TEST_SUITE_P(
    ExplainAndDeclare, ClassifySql,
    ::testing::Values(
        ClassCase{"explain_select", pg, "EXPLAIN SELECT 1", "explain", read},
        ClassCase{"explain_delete", pg, "EXPLAIN DELETE FROM t", "explain", read},
        ClassCase{"explain_analyze_delete", pg, "EXPLAIN ANALYZE DELETE FROM t", "explain",
                  "EXPLAIN ANALYZE executes: DELETE modifies data or schema"},
        ClassCase{"explain_analyse_with", pg,
                  "explain analyse WITH d AS (DELETE FROM t RETURNING *) SELECT 1", "explain",
                  "EXPLAIN ANALYZE executes: WITH d: data-modifying statement inside the query"},
        ClassCase{"explain_options_select", pg, "EXPLAIN (ANALYZE, FORMAT JSON) SELECT 1",
                  "explain", read},
        ClassCase{"explain_analyze_unknown", pg, "EXPLAIN ANALYZE foo", "explain",
                  "EXPLAIN ANALYZE of an unrecognised statement"},
        ClassCase{"explain_analyze_late_option", pg,
                  "EXPLAIN (FORMAT JSON, BUFFERS, COSTS, SETTINGS, WAL, VERBOSE, TIMING, ANALYZE) "
                  "DELETE FROM t",
                  "explain", "EXPLAIN ANALYZE executes: DELETE modifies data or schema"},
        ClassCase{"explain_keyword_in_comment", pg, "EXPLAIN ANALYZE /* SELECT */ DELETE FROM t",
                  "explain", "EXPLAIN ANALYZE executes: DELETE modifies data or schema"},
        ClassCase{"explain_column_named_analyze", pg, "EXPLAIN SELECT analyze FROM t", "explain",
                  read},
        ClassCase{"mysql_describe_analyze", my, "DESC ANALYZE DELETE t FROM t JOIN u ON t.a = u.a",
                  "desc", "EXPLAIN ANALYZE executes: DELETE modifies data or schema"},
        ClassCase{"mysql_describe_table", my, "DESCRIBE t", "describe", read},
        ClassCase{"declare_cursor", pg, "DECLARE c CURSOR FOR SELECT 1", "declare", read},
        ClassCase{"declare_nextval", pg, "DECLARE c CURSOR FOR SELECT nextval('s')", "declare",
                  "calls nextval()"},
        ClassCase{"declare_without_query", my, "DECLARE x INT", "declare", "DECLARE"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Statements that look like reads but change the server, each with variations of spelling.
INSTANTIATE_TEST_SUITE_P(
    HiddenWrites, ClassifySql,
    ::testing::Values(
        ClassCase{"quoted_function", pg, "SELECT \"pg_terminate_backend\"(42)", "select",
                  "calls pg_terminate_backend()"},
        ClassCase{"qualified_quoted_function", pg, "SELECT pg_catalog.\"PG_CANCEL_BACKEND\"(42)",
                  "select", "calls pg_cancel_backend()"},
        ClassCase{"quoted_schema", pg, "SELECT \"pg_catalog\" . lo_import('/etc/passwd')", "select",
                  "calls lo_import()"},
        ClassCase{"dblink_family", pg,
                  "SELECT * FROM public.dblink('x', 'DELETE FROM t') AS r(a int)", "select",
                  "calls dblink()"},
        ClassCase{"dblink_send", pg, "SELECT dblink_send_query('c', 'DELETE FROM t')", "select",
                  "calls dblink_send_query()"},
        ClassCase{"large_object_create", pg, "SELECT lo_from_bytea(0, 'x')", "select",
                  "calls lo_from_bytea()"},
        ClassCase{"large_object_put", pg, "SELECT lo_put(1, 0, 'x')", "select", "calls lo_put()"},
        ClassCase{"promote", pg, "SELECT pg_promote()", "select", "calls pg_promote()"},
        ClassCase{"stats_reset", pg, "SELECT pg_stat_reset_shared('bgwriter')", "select",
                  "calls pg_stat_reset_shared()"},
        ClassCase{"slot_read", pg, "SELECT * FROM pg_logical_slot_get_changes('s', NULL, NULL)",
                  "select", "calls pg_logical_slot_get_changes()"},
        ClassCase{"advisory_lock", pg, "SELECT pg_advisory_lock(1)", "select",
                  "calls pg_advisory_lock()"},
        ClassCase{"advisory_try", pg, "SELECT pg_try_advisory_xact_lock(1)", "select",
                  "calls pg_try_advisory_xact_lock()"},
        ClassCase{"notify", pg, "SELECT pg_notify('c', 'x')", "select", "calls pg_notify()"},
        ClassCase{"read_server_file", pg, "SELECT pg_read_file('/etc/passwd')", "select",
                  "calls pg_read_file()"},
        ClassCase{"list_server_dir", pg, "SELECT * FROM pg_ls_dir('.')", "select",
                  "calls pg_ls_dir()"},
        ClassCase{"query_in_text", pg, "SELECT query_to_xml('DELETE FROM t', true, false, '')",
                  "select", "calls query_to_xml()"},
        ClassCase{"function_in_subquery", pg, "SELECT * FROM t WHERE a IN (SELECT setval('s', 1))",
                  "select", "calls setval()"},
        ClassCase{"qualified_set_config", pg,
                  "SELECT pg_catalog.set_config('default_transaction_rea' || 'd_only', 'off', "
                  "false)",
                  "select", "calls set_config()"},
        ClassCase{"my_get_lock", my, "SELECT `get_lock`('a', 0)", "select", "calls get_lock()"},
        ClassCase{"my_load_file", my, "SELECT LOAD_FILE('/etc/passwd')", "select",
                  "calls load_file()"},
        ClassCase{"my_next_value", my, "SELECT NEXT VALUE FOR s", "select", "calls nextval()"},
        ClassCase{"my_set_from_function", my, "SET @a = get_lock('x', 0)", "set",
                  "calls get_lock()"},
        ClassCase{"column_named_like_a_function", pg, "SELECT nextval_count FROM t", "select",
                  read}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// COPY of a query to STDOUT is judged by that query, but a file target is a write even for SELECT
// 1. In DECLARE, a FOR inside a quoted name or a comment is not the one that starts the query.
// Leaving read-only mode, resetting all settings and switching the client encoding are writes,
// though UTF8 and utf8mb4 stay reads. BEGIN NOT ATOMIC and SET STATEMENT are judged by the
// statements they wrap, so a body of SELECTs is a read. When a query has both a lock and INTO
// OUTFILE, the lock is the reason reported.
INSTANTIATE_TEST_SUITE_P(
    HiddenWriteStatements, ClassifySql,
    ::testing::Values(
        ClassCase{"copy_query_to_stdout", pg, "COPY (SELECT 1) TO STDOUT", "copy", read},
        ClassCase{"copy_query_inner_write", pg, "COPY (SELECT pg_terminate_backend(42)) TO STDOUT",
                  "copy", "calls pg_terminate_backend()"},
        ClassCase{"copy_query_with_delete", pg,
                  "COPY (WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d) TO STDOUT", "copy",
                  "WITH d: data-modifying statement inside the query"},
        ClassCase{"copy_to_file", pg, "COPY t TO '/tmp/t.csv'", "copy",
                  "COPY … TO a server file writes on the server"},
        ClassCase{"copy_query_to_file", pg, "copy (select 1) to '/tmp/x' with (format csv)", "copy",
                  "COPY … TO a server file writes on the server"},
        ClassCase{"declare_quoted_name", pg,
                  "DECLARE \" FOR SELECT 1 \" CURSOR FOR DELETE FROM t RETURNING *", "declare",
                  "DELETE modifies data or schema"},
        ClassCase{"declare_comment", pg,
                  "DECLARE c /* FOR SELECT 1 */ CURSOR FOR SELECT setval('s', 1)", "declare",
                  "calls setval()"},
        ClassCase{"commit_prepared", pg, "COMMIT PREPARED 'x'", "commit",
                  "COMMIT PREPARED ends a prepared transaction"},
        ClassCase{"rollback_prepared", pg, "ROLLBACK PREPARED 'x'", "rollback",
                  "ROLLBACK PREPARED ends a prepared transaction"},
        ClassCase{"prepare_transaction", pg, "PREPARE TRANSACTION 'x'", "prepare",
                  "PREPARE TRANSACTION keeps the transaction on the server"},
        ClassCase{"prepare_statement", pg, "PREPARE p AS SELECT 1", "prepare", read},
        ClassCase{"pg_set_quoted_read_only", pg, "SET \"transaction_read_only\" = off", "set",
                  "changes the read-only setting"},
        ClassCase{"pg_set_characteristics", pg,
                  "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "set",
                  "changes the read-only setting"},
        ClassCase{"pg_reset_read_only", pg, "RESET default_transaction_read_only", "reset",
                  "changes the read-only setting"},
        ClassCase{"pg_reset_all", pg, "RESET ALL", "reset",
                  "RESET ALL resets every session setting"},
        ClassCase{"pg_discard_all", pg, "DISCARD ALL", "discard",
                  "DISCARD ALL resets every session setting"},
        ClassCase{"pg_client_encoding", pg, "SET client_encoding TO 'SJIS'", "set",
                  "changes the encoding the server reads statements in"},
        ClassCase{"pg_client_encoding_utf8", pg, "SET client_encoding = 'UTF8'", "set", read},
        ClassCase{"my_compound", my, "BEGIN NOT ATOMIC SELECT 1; DELETE FROM t; END", "begin",
                  "DELETE modifies data or schema"},
        ClassCase{"my_compound_reads", my, "BEGIN NOT ATOMIC SELECT 1; SELECT 2; END", "begin",
                  read},
        ClassCase{"my_compound_single", my, "begin not atomic delete from t; end", "begin",
                  "DELETE modifies data or schema"},
        ClassCase{"my_start_replica", my, "START REPLICA", "start",
                  "START modifies data or schema"},
        ClassCase{"my_start_slave", my, "START SLAVE", "start", "START modifies data or schema"},
        ClassCase{"my_xa", my, "XA START 'x'", "xa", "XA modifies data or schema"},
        ClassCase{"my_tx_read_only", my, "SET tx_read_only = 0", "set",
                  "changes the read-only setting"},
        ClassCase{"my_session_tx_read_only", my, "SET SESSION transaction_read_only = OFF", "set",
                  "changes the read-only setting"},
        ClassCase{"my_at_session_read_only", my, "SET @@session.tx_read_only = 0", "set",
                  "changes the read-only setting"},
        ClassCase{"my_at_read_only", my, "set @@transaction_read_only=0", "set",
                  "changes the read-only setting"},
        ClassCase{"my_read_write", my, "SET SESSION TRANSACTION READ WRITE", "set",
                  "changes the read-only setting"},
        ClassCase{"my_set_names_other", my, "SET NAMES gbk", "set",
                  "changes the encoding the server reads statements in"},
        ClassCase{"my_set_names_quoted", my, "SET NAMES 'sjis' COLLATE 'sjis_bin'", "set",
                  "changes the encoding the server reads statements in"},
        ClassCase{"my_set_character_set", my, "SET CHARACTER SET big5", "set",
                  "changes the encoding the server reads statements in"},
        ClassCase{"my_set_charset", my, "SET CHARSET latin1", "set",
                  "changes the encoding the server reads statements in"},
        ClassCase{"my_set_client_charset", my, "SET @@session.character_set_client = 'gbk'", "set",
                  "changes the encoding the server reads statements in"},
        ClassCase{"my_set_names_utf8", my, "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci", "set",
                  read},
        ClassCase{"my_outfile_late", my, "SELECT 1 FROM t FOR UPDATE INTO OUTFILE '/tmp/x'",
                  "select", "locking read (FOR UPDATE / FOR SHARE)"},
        ClassCase{"my_dumpfile", my, "SELECT a FROM t INTO DUMPFILE '/tmp/x'", "select",
                  "SELECT … INTO writes"},
        ClassCase{"my_table_outfile", my, "TABLE t INTO OUTFILE '/tmp/x'", "table",
                  "SELECT … INTO writes"},
        ClassCase{"my_set_statement", my, "SET STATEMENT max_statement_time = 0 FOR DELETE FROM t",
                  "set", "DELETE modifies data or schema"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ExplainTarget, FindsTheStatementAsWritten) {
  // The result is cut from the original text, so the odd spelling of Delete survives even though
  // keywords are matched without regard to case.
  EXPECT_EQ(explain_target("explain analyze Delete FROM t", true), "Delete FROM t");
  // Quoted text is not a keyword, so 'SELECT' does not start a target, and the search does not go
  // on to settle for foo either. An empty optional is what callers must expect here.
  EXPECT_EQ(explain_target("EXPLAIN ANALYZE 'SELECT' foo", true), std::nullopt);
  EXPECT_EQ(explain_target("EXPLAIN ANALYZE foo", true), std::nullopt);
}

TEST(ClassifySqlBatch, CollectsReasonsInOrder) {
  const StatementBatch batch =
      classify_sql_batch("SELECT 1; DELETE FROM t; UPDATE t SET a = 1", true);
  // Each entry holds the statement without its semicolon or the space around it, then its keyword
  // and its own write flag. The comparison below also fixes the order and the number of entries.
  const std::vector<ClassifiedStatement> expected = {
      {"SELECT 1", "select", false},
      {"DELETE FROM t", "delete", true},
      {"UPDATE t SET a = 1", "update", true},
  };
  EXPECT_EQ(batch.statements, expected);
  // One write is enough to mark the whole batch, even though the first statement is a read.
  EXPECT_TRUE(batch.write);
  // Reasons follow the order of the statements, joined by a semicolon and a space; the SELECT adds
  // nothing, not even an empty entry.
  EXPECT_EQ(batch.reason, "DELETE modifies data or schema; UPDATE modifies data or schema");
}

TEST(ClassifySqlBatch, ReadsAndEmptyTexts) {
  // The comment after the last semicolon is not a statement of its own, so two entries are
  // expected, not three.
  const StatementBatch reads = classify_sql_batch("SELECT 1; SHOW TABLES; -- done", false);
  EXPECT_EQ(reads.statements.size(), 2u);
  EXPECT_FALSE(reads.write);
  // With no write in the batch the reason is absent, not an empty string, matching what a single
  // read gives.
  EXPECT_EQ(reads.reason, std::nullopt);
  // A text of just spaces and a comment yields no entries at all, instead of one with the keyword
  // unknown.
  EXPECT_TRUE(classify_sql_batch("  /* nothing */ ", true).statements.empty());
  // Both statements give the same reason, and it is reported once. Distinct reasons, as in the
  // test above, are all kept.
  const StatementBatch same = classify_sql_batch("DELETE FROM a; DELETE FROM b", true);
  EXPECT_EQ(same.reason, "DELETE modifies data or schema");
}

} // namespace
} // namespace lanternix::engines
