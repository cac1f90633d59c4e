#include "engines/sql/sql_plan.hpp"

#include "engines/sql/classify.hpp"
#include "engines/sql/guard.hpp"
#include "engines/sql/split.hpp"

namespace lanternix::engines {

EngineResult<SqlPlan> plan_sql_run(std::string_view text, bool is_postgres, bool read_only) {
  const auto statements = split_statements(text, is_postgres);
  if (statements.empty()) {
    return std::unexpected(parse_error("empty statement"));
  }
  SqlPlan plan;
  for (const auto& statement : statements) {
    const SqlClass verdict = classify_sql(statement, is_postgres);
    if (read_only) {
      if (verdict.write) {
        return std::unexpected(
            read_only_error(verdict.reason.value_or(verdict.keyword + " is a write")));
      }
      if (auto refusal = read_only_guard(statement, is_postgres)) {
        return std::unexpected(read_only_error(std::move(*refusal)));
      }
    }
    plan.reset = plan.reset || needs_session_reset(statement, is_postgres);
    plan.items.push_back({statement, verdict.write});
  }
  return plan;
}

EngineError statement_error(EngineError error, std::size_t position, std::size_t count) {
  if (count >= 2 && error.kind == EngineErrorKind::Query) {
    error.text = "statement " + std::to_string(position) + ": " + error.text;
  }
  return error;
}

} // namespace lanternix::engines
