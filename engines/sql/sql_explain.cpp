#include "engines/sql/sql_explain.hpp"

#include "engines/sql/builders.hpp"
#include "engines/sql/call_check.hpp"
#include "engines/sql/chars.hpp"
#include "engines/sql/classify.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"
#include "engines/sql/split.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::engines {
namespace {

// A plan is small; the caller's run settings (a huge row cap, a long time-out) do not apply.
RunOptions plan_run_options(bool read_only) {
  RunOptions options;
  options.max_rows = 1000;
  options.timeout_ms = 30000;
  options.read_only = read_only;
  return options;
}

EngineError analyze_refusal() {
  return read_only_error("EXPLAIN ANALYZE of a write is not run by explain");
}

// MariaDB refuses, on a read-only session, to plan a write or anything that calls a function or
// reads a sequence that writes; its own text names a transaction nobody opened.
EngineError mysql_plan_refusal() {
  return read_only_error(
      "MariaDB would have to write to plan this statement (a write, or a function or sequence it "
      "calls), and explain plans only on a read-only session: nothing was planned or changed");
}

// Planning may run what a statement calls (PostgreSQL folds functions, MariaDB fills derived
// tables), so a statement that calls anything outside the read paths' allow-list is not sent.
EngineError calls_refusal(const std::string& reason) {
  return read_only_error("explain sends nothing for a statement that " + reason +
                         ": only what calls nothing outside the read-only list is planned");
}

// The first statement of the text without a leading EXPLAIN, or Parse "empty statement".
EngineResult<std::string> explained_statement(std::string_view text, SqlDialect dialect) {
  const auto statements = split_statements(text, dialect);
  if (statements.empty()) {
    return std::unexpected(parse_error("empty statement"));
  }
  return strip_explain(statements.front());
}

// The text sent must run as one statement. A MySQL statement cut out under another DELIMITER
// may still hold semicolons; split again by the run, its second half would run as a statement
// of its own that nobody explained.
EngineResult<std::string> plan_text(std::string_view prefix, const std::string& statement,
                                    SqlDialect dialect) {
  std::string sent = std::string(prefix) + statement;
  if (split_statements(sent, dialect).size() > 1) {
    return std::unexpected(parse_error("explain takes one statement"));
  }
  return sent;
}

// The plan is the run's last result; a run without results answers an empty one.
StatementResult last_result(std::vector<StatementResult> results) {
  if (results.empty()) {
    return StatementResult();
  }
  return std::move(results.back());
}

} // namespace

StatementResult with_plan_documents(StatementResult result) {
  std::vector<boost::json::value> plans;
  for (const auto& row : result.rows) {
    if (row.empty() || !row.front().is_string()) {
      continue;
    }
    boost::system::error_code error;
    auto parsed = boost::json::parse(row.front().get_string(), error);
    if (!error) {
      plans.push_back(std::move(parsed));
    }
  }
  if (!plans.empty()) {
    result.docs = std::move(plans);
  }
  return result;
}

boost::asio::awaitable<EngineResult<StatementResult>>
pg_explain(const PgClient& client, std::string database, std::string text) {
  auto statement = explained_statement(text, postgres_dialect);
  if (!statement) {
    co_return std::unexpected(std::move(statement.error()));
  }
  // A plain EXPLAIN never executes its statement, so a write is explained; with ANALYZE (in
  // either spelling the server accepts) it would run.
  const std::string upper = to_upper_full(*statement);
  const bool analyze =
      upper.find("ANALYZE") != std::string::npos || upper.find("ANALYSE") != std::string::npos;
  if (analyze && classify_sql(*statement, postgres_dialect).write) {
    co_return std::unexpected(analyze_refusal());
  }
  auto sent = plan_text("EXPLAIN (FORMAT JSON) ", *statement, postgres_dialect);
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto calls = co_await pg_statement_calls(client, database, *statement);
  if (!calls || *calls) {
    co_return std::unexpected(calls ? calls_refusal(**calls) : std::move(calls.error()));
  }
  // Read-only: the run judges the text again, and the session refuses what planning might
  // still write (a function the planner evaluates).
  const RunOptions options = plan_run_options(true);
  const AutoLimit no_limit;
  auto results = co_await pg_run(client, std::move(database), std::move(*sent), options, no_limit);
  if (!results) {
    co_return std::unexpected(std::move(results.error()));
  }
  co_return with_plan_documents(last_result(std::move(*results)));
}

boost::asio::awaitable<EngineResult<StatementResult>>
mysql_explain(const MysqlClient& client, std::optional<std::string> database, std::string text) {
  auto statement = explained_statement(text, client.dialect);
  if (!statement) {
    co_return std::unexpected(std::move(statement.error()));
  }
  auto sent = plan_text("EXPLAIN FORMAT=TRADITIONAL ", *statement, client.dialect);
  if (!sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // An EXPLAIN text is a write when its statement would run (ANALYZE of a write) or names
  // something with effects, which MariaDB may run while it plans a derived table; the refusal
  // names what it calls, as the call check's does.
  if (const SqlClass verdict = classify_sql(*sent, client.dialect); verdict.write) {
    if (verdict.reason && verdict.reason->starts_with("EXPLAIN ANALYZE")) {
      co_return std::unexpected(analyze_refusal());
    }
    if (verdict.reason && verdict.reason->starts_with("calls ")) {
      co_return std::unexpected(calls_refusal(*verdict.reason));
    }
    co_return std::unexpected(mysql_plan_refusal());
  }
  auto calls = co_await mysql_statement_calls(client, database, *statement);
  if (!calls || *calls) {
    co_return std::unexpected(calls ? calls_refusal(**calls) : std::move(calls.error()));
  }
  // MariaDB fills derived tables while it plans, running the functions they call and the
  // sequences they read; a rolled-back transaction would not undo what those do to tables outside
  // transactions or to sequences. So every plan, of a read or a write, is made on a read-only
  // session, which refuses all of it.
  const AutoLimit no_limit;
  auto results = co_await mysql_run(client, std::move(database), std::move(*sent),
                                    plan_run_options(true), no_limit);
  if (!results && results.error().kind == EngineErrorKind::ReadOnly) {
    co_return std::unexpected(mysql_plan_refusal());
  }
  if (!results) {
    co_return std::unexpected(std::move(results.error()));
  }
  co_return last_result(std::move(*results));
}

} // namespace lanternix::engines
