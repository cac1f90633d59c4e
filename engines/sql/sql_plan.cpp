#include "engines/sql/sql_plan.hpp"

#include "engines/sql/classify.hpp"
#include "engines/sql/guard.hpp"
#include "engines/sql/lexer.hpp"
#include "engines/sql/split.hpp"

namespace lanternix::engines {

EngineResult<SqlPlan> plan_sql_run(std::string_view text, bool is_postgres, bool read_only) {
  const auto statements = split_statements(text, is_postgres);
  if (statements.empty()) {
    return std::unexpected(parse_error("empty statement"));
  }
  SqlPlan plan;
  plan.read_only = read_only;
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
    plan.items.push_back({statement, verdict.write,
                          read_only ? transaction_role(statement, is_postgres) : TxRole::None});
  }
  return plan;
}

std::string_view read_only_begin(bool is_postgres) {
  return is_postgres ? "BEGIN TRANSACTION READ ONLY" : "START TRANSACTION READ ONLY";
}

TxRole transaction_role(std::string_view statement, bool is_postgres) {
  std::vector<std::string> words;
  for (auto& token : sql_tokens(statement, is_postgres)) {
    if (token.kind == SqlTokenKind::Word)
      words.push_back(std::move(token.text));
    if (words.size() == 3)
      break;
  }
  if (words.empty())
    return TxRole::None;
  const std::string& kw = words.front();
  const std::string second = words.size() > 1 ? words[1] : std::string();
  if (kw == "START" && second == "TRANSACTION")
    return TxRole::Opens;
  // A MySQL BEGIN with more than WORK after it opens a compound statement, not a transaction.
  if (kw == "BEGIN" && (is_postgres || second.empty() || second == "WORK"))
    return TxRole::Opens;
  if (kw == "COMMIT" || (kw == "END" && is_postgres))
    return second == "PREPARED" ? TxRole::None : TxRole::Ends;
  if (kw == "ROLLBACK" || kw == "ABORT") {
    const bool to_savepoint =
        second == "TO" || (words.size() > 2 && words[2] == "TO") || second == "PREPARED";
    return to_savepoint ? TxRole::None : TxRole::Ends;
  }
  return TxRole::None;
}

EngineError statement_error(EngineError error, std::size_t position, std::size_t count) {
  if (count >= 2 && error.kind == EngineErrorKind::Query) {
    error.text = "statement " + std::to_string(position) + ": " + error.text;
  }
  return error;
}

} // namespace lanternix::engines
