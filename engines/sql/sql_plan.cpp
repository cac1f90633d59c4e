/*
 * Judges a whole SQL text before it runs and can later place a server's fault back in that text.
 * `plan_sql_run` cuts the text, classifies the statements and notes where each one starts;
 * `statement_error` walks on from that start to the character the server named. Both count with
 * `text_point_after`, so their lines and columns agree. Planning stops at the first refused
 * statement and returns no partial plan.
 */
#include "engines/sql/sql_plan.hpp"

#include "engines/sql/classify.hpp"
#include "engines/sql/guard.hpp"
#include "engines/sql/lexer.hpp"
#include "engines/sql/scan.hpp"
#include "engines/sql/split.hpp"

namespace lanternix::engines {

EngineResult<SqlPlan> plan_sql_run(std::string_view text, SqlDialect dialect, bool read_only) {
  const auto statements = split_statement_views(text, dialect);
  if (statements.empty()) {
    return std::unexpected(parse_error("empty statement"));
  }
  SqlPlan plan;
  plan.read_only = read_only;
  TextPoint start;
  std::size_t walked = 0; // bytes of `text` that `start` stands after
  for (const std::string_view statement : statements) {
    const auto offset = static_cast<std::size_t>(statement.data() - text.data());
    const std::string_view before = text.substr(walked, offset - walked);
    start = text_point_after(start, before, before.size());
    walked = offset;
    const SqlClass verdict = classify_sql(statement, dialect);
    // Stays None on a run that may write, even for a BEGIN.
    TxRole role = TxRole::None;
    if (read_only) {
      if (verdict.write) {
        return std::unexpected(
            read_only_error(verdict.reason.value_or(verdict.keyword + " is a write")));
      }
      if (auto refusal = read_only_guard(statement, dialect)) {
        return std::unexpected(read_only_error(std::move(*refusal)));
      }
      const auto agreed = transaction_role(statement, dialect);
      if (!agreed) {
        return std::unexpected(read_only_error(
            "the server's version decides whether this statement opens or ends a transaction"));
      }
      role = *agreed;
    }
    plan.reset = plan.reset || needs_session_reset(statement, dialect);
    plan.close_session = plan.close_session || opens_handler(statement, dialect);
    plan.items.push_back({std::string(statement), verdict.write, role, start});
  }
  return plan;
}

std::string_view read_only_begin(bool is_postgres) {
  return is_postgres ? "BEGIN TRANSACTION READ ONLY" : "START TRANSACTION READ ONLY";
}

namespace {

TxRole reading_role(std::string_view statement, SqlDialect reading) {
  const bool is_postgres = reading.is_postgres();
  std::vector<std::string> words;
  for (auto& token : sql_tokens(statement, reading)) {
    if (token.kind == SqlTokenKind::Word)
      words.push_back(std::move(token.text));
    // Three words are enough: the longest form told apart below is ROLLBACK WORK TO.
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
  // The PREPARED forms act on a transaction prepared earlier, not on the session's current one.
  if (kw == "COMMIT" || (kw == "END" && is_postgres))
    return second == "PREPARED" ? TxRole::None : TxRole::Ends;
  // Rolling back to a savepoint leaves the transaction open, so it must not count as its end.
  if (kw == "ROLLBACK" || kw == "ABORT") {
    const bool to_savepoint =
        second == "TO" || (words.size() > 2 && words[2] == "TO") || second == "PREPARED";
    return to_savepoint ? TxRole::None : TxRole::Ends;
  }
  return TxRole::None;
}

} // namespace

std::optional<TxRole> transaction_role(std::string_view statement, SqlDialect dialect) {
  const auto readings = sql_readings(statement, dialect);
  if (!readings)
    return std::nullopt;
  // The first reading sets the role and a single differing one voids it, which a read-only run
  // answers with a refusal.
  const TxRole role = reading_role(statement, readings->front());
  for (const SqlDialect& reading : *readings) {
    if (reading_role(statement, reading) != role)
      return std::nullopt;
  }
  return role;
}

TextPoint text_point_after(TextPoint from, std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  // `characters` counts code points while `at` counts bytes, so a byte length passed as the count
  // still stops at the end of `text`.
  for (std::size_t i = 0; i < characters && at < text.size(); ++i) {
    char32_t point = 0;
    at += code_point_at(text, at, point);
    if (point == U'\n') {
      ++from.line;
      from.column = 1;
    } else {
      ++from.column;
    }
  }
  return from;
}

EngineError statement_error(EngineError error, const SqlPlan& plan, std::size_t failed_at,
                            std::optional<std::size_t> character, std::string_view hint) {
  if (error.kind != EngineErrorKind::Query) {
    return error;
  }
  if (plan.items.size() >= 2) {
    error.text = "statement " + std::to_string(failed_at) + ": " + error.text;
  }
  if (character && failed_at >= 1 && failed_at <= plan.items.size()) {
    const PlanItem& item = plan.items[failed_at - 1];
    const TextPoint at = text_point_after(item.start, item.text, *character - 1);
    error.text += " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
    error.line = at.line;
    error.column = at.column;
  }
  if (!hint.empty()) {
    error.text += ". Hint: ";
    error.text += hint;
  }
  return error;
}

} // namespace lanternix::engines
