// MySQL's and MariaDB's half of call_check.hpp: calls judged by name, views by their definition.
#include "base/ascii.hpp"
#include "engines/literal.hpp"
#include "engines/sql/builders.hpp"
#include "engines/sql/call_check.hpp"
#include "engines/sql/call_names.hpp"
#include "engines/sql/call_rules.hpp"
#include "engines/sql/call_verdicts.hpp"
#include "engines/sql/catalog_read.hpp"
#include "engines/sql/run_loop.hpp"
#include "engines/sql/sql_error.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace lanternix::engines {
namespace {

// Views inside views are followed this deep; a deeper chain is not read as a read.
constexpr int most_view_levels = 8;
constexpr std::uint64_t check_timeout_ms = 30000;

struct RelationName {
  std::string schema; // lower case; empty for the current database
  std::string name;   // lower case
  auto operator<=>(const RelationName&) const = default;
};

// What one text says by itself, and what only the catalogue can answer about it.
struct TextVerdict {
  CallReason reason;                // a call outside the list, in text order
  std::set<RelationName> relations; // every name that could be a view
  std::set<std::string> shadowed;   // listed built-ins a stored function could stand for
};

// A name before a bracket that is no call: a column list after AS (a derived table's, a
// CAST's type) or the column list of a common table expression, "name (a, b) AS (".
bool column_list(const std::vector<Lexeme>& code, std::size_t name_at, std::size_t open) {
  if (name_at > 0 && is_word(code[name_at - 1], "AS")) {
    return true;
  }
  const auto close = closing_bracket(code, open);
  return close && *close + 2 < code.size() && is_word(code[*close + 1], "AS") &&
         is_symbol(code[*close + 2], '(');
}

void add_relations(const std::vector<std::string>& parts, std::set<RelationName>& relations) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    relations.insert({"", base::ascii_lower(parts[i])});
    if (i + 1 < parts.size()) {
      relations.insert({base::ascii_lower(parts[i]), base::ascii_lower(parts[i + 1])});
    }
  }
}

TextVerdict judge_reading(std::string_view text, SqlDialect reading) {
  const auto code = sql_code_lexemes(text, reading);
  TextVerdict verdict;
  auto found = [&verdict](std::string reason) {
    if (!verdict.reason) {
      verdict.reason = std::move(reason);
    }
  };
  for (std::size_t i = 0; i < code.size();) {
    // MariaDB's sequence syntax takes the next value without a bracket.
    if (i + 2 < code.size() && is_word(code[i], "NEXT") && is_word(code[i + 1], "VALUE") &&
        is_word(code[i + 2], "FOR")) {
      found(calls_reason("nextval"));
    }
    auto name = read_name(text, code, i, false);
    if (!name) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    i = name->next;
    add_relations(name->parts, verdict.relations);
    if (i >= code.size() || !is_symbol(code[i], '(') || column_list(code, at, i)) {
      continue;
    }
    if (name->parts.size() >= 2) {
      // Built-ins are never qualified: this is a stored function.
      found(calls_reason(base::ascii_lower(name->parts[name->parts.size() - 2]) + "." +
                         base::ascii_lower(name->parts.back())));
      continue;
    }
    // MariaDB reads non-ASCII spaces as part of a name: "a\u00A0concat(" calls "a concat".
    const bool joined_by_other_space =
        at > 0 && code[at - 1].kind == LexKind::Word &&
        std::any_of(text.begin() + static_cast<long>(code[at - 1].end),
                    text.begin() + static_cast<long>(code[at].begin),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // A quoted name is no keyword: `left`( calls the stored function left, not the built-in.
    if (code[i - 1].kind == LexKind::QuotedIdent || joined_by_other_space) {
      found(calls_reason(base::ascii_lower(name->parts.front())));
      continue;
    }
    const std::string upper = base::ascii_upper(name->parts.front());
    if (mysql_bracket_word(upper)) {
      continue;
    }
    if (!mysql_reading_builtin(upper)) {
      found(calls_reason(base::ascii_lower(upper)));
      continue;
    }
    // Written apart from its bracket, some built-in names are read as a stored function's.
    if (code[i - 1].end != code[i].begin) {
      verdict.shadowed.insert(upper);
    }
  }
  return verdict;
}

// The text under every reading its server may give it (dialect.hpp), as the classifier reads
// it: a call in any is a call, and every name any reading shows is asked about.
TextVerdict judge_text(std::string_view text, SqlDialect dialect) {
  TextVerdict all;
  const auto readings = sql_readings(text, dialect);
  if (!readings) {
    all.reason = std::string(too_many_readings);
    return all;
  }
  for (const SqlDialect& reading : *readings) {
    TextVerdict verdict = judge_reading(text, reading);
    if (verdict.reason) {
      return verdict;
    }
    all.relations.insert(verdict.relations.begin(), verdict.relations.end());
    all.shadowed.insert(verdict.shadowed.begin(), verdict.shadowed.end());
  }
  return all;
}

std::string bytes_list(const std::set<std::string>& items) {
  std::string list;
  for (const auto& item : items) {
    list += (list.empty() ? "" : ", ") + mysql_bytes_literal(item);
  }
  return list;
}

// The views among `relations` with their definitions, and the stored functions of the current
// database named like one of `shadowed`.
std::string catalog_query(const std::set<RelationName>& relations,
                          const std::set<std::string>& shadowed) {
  std::set<std::string> unqualified;
  std::string qualified;
  for (const auto& relation : relations) {
    if (relation.schema.empty()) {
      unqualified.insert(relation.name);
      continue;
    }
    qualified +=
        fmt::format(" OR (LOWER(TABLE_SCHEMA) = {} AND LOWER(TABLE_NAME) = {})",
                    mysql_bytes_literal(relation.schema), mysql_bytes_literal(relation.name));
  }
  std::string query = fmt::format(
      "SELECT 'view' AS what, TABLE_SCHEMA AS db, TABLE_NAME AS name, VIEW_DEFINITION AS body "
      "FROM information_schema.VIEWS WHERE FALSE{}{}",
      unqualified.empty() ? ""
                          : fmt::format(" OR (TABLE_SCHEMA = DATABASE() AND LOWER(TABLE_NAME) IN "
                                        "({}))",
                                        bytes_list(unqualified)),
      qualified);
  if (!shadowed.empty()) {
    query += fmt::format(
        " UNION ALL SELECT 'function', ROUTINE_SCHEMA, ROUTINE_NAME, '' FROM "
        "information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND ROUTINE_SCHEMA = "
        "DATABASE() AND UPPER(ROUTINE_NAME) IN ({})",
        bytes_list(shadowed));
  }
  return query;
}

// The statement and the views it reaches, level by level.
boost::asio::awaitable<SqlResult<CallReason>>
mysql_calls_on(MysqlConn& conn, std::string_view statement, SqlDialect dialect) {
  std::vector<std::string> texts{std::string(statement)};
  std::set<std::string> seen_views;
  for (int level = 0; !texts.empty(); ++level) {
    if (level > most_view_levels) {
      co_return std::string("views nested too deeply to check what they call");
    }
    std::set<RelationName> relations;
    std::set<std::string> shadowed;
    for (const auto& text : texts) {
      TextVerdict verdict = judge_text(text, dialect);
      if (verdict.reason) {
        co_return std::move(verdict.reason);
      }
      relations.insert(verdict.relations.begin(), verdict.relations.end());
      shadowed.insert(verdict.shadowed.begin(), verdict.shadowed.end());
    }
    texts.clear();
    if (relations.empty() && shadowed.empty()) {
      break;
    }
    auto sets = co_await conn.fetch(catalog_query(relations, shadowed));
    if (!sets) {
      co_return std::unexpected(std::move(sets.error()));
    }
    for (const auto& row : row_objects(*sets)) {
      const std::string qualified =
          cell_text_or_empty(row, "db") + "." + cell_text_or_empty(row, "name");
      if (cell_text_or_empty(row, "what") == "function") {
        co_return calls_reason(qualified);
      }
      if (!seen_views.insert(base::ascii_lower(qualified)).second) {
        continue;
      }
      const std::string body = cell_text_or_empty(row, "body");
      if (body.empty()) {
        co_return fmt::format("reads the view {}, whose definition this account cannot see",
                              qualified);
      }
      texts.push_back(body);
    }
  }
  co_return CallReason();
}

struct MysqlChecked {
  std::string text;
  bool use = false; // USE: the session moves as the batch's will, so later names resolve there
};

// The database `USE name` names in every reading of the statement; none when it names none or
// the readings differ.
std::optional<std::string> used_database(std::string_view statement, SqlDialect dialect) {
  const auto readings = sql_readings(statement, dialect);
  if (!readings) {
    return std::nullopt;
  }
  std::optional<std::string> used;
  for (const SqlDialect& reading : *readings) {
    const auto code = sql_code_lexemes(statement, reading);
    auto name = code.size() == 2 && is_word(code.front(), "USE")
                    ? read_name(statement, code, 1, false)
                    : std::nullopt;
    if (!name || name->parts.size() != 1 || (used && *used != name->parts.front())) {
      return std::nullopt;
    }
    used = name->parts.front();
  }
  return used;
}

// Every statement in order on one session: a USE moves it as the batch will, each other
// statement is checked; the reasons by statement, or the first error.
boost::asio::awaitable<SqlResult<std::vector<CallReason>>>
mysql_reasons_on(MysqlConn& conn, const std::vector<MysqlChecked>& statements, SqlDialect dialect) {
  std::vector<CallReason> reasons;
  for (const auto& statement : statements) {
    SqlResult<CallReason> reason = CallReason();
    if (statement.use) {
      const auto database = used_database(statement.text, dialect);
      if (!database) {
        co_return std::unexpected(SqlDriverError{
            SqlErrorKind::Other, "", "which database this USE names could not be read"});
      }
      if (auto used = co_await conn.execute("USE " + quote_ident(false, *database)); !used) {
        reason = std::unexpected(std::move(used.error()));
      }
    } else {
      reason = co_await mysql_calls_on(conn, statement.text, dialect);
    }
    if (!reason) {
      co_return std::unexpected(std::move(reason.error()));
    }
    reasons.push_back(std::move(*reason));
  }
  co_return reasons;
}

// The statements checked on one read-only lease of their own, read as the client's server reads
// them: the reading the classifier judged by.
boost::asio::awaitable<EngineResult<std::vector<CallReason>>>
mysql_batch_calls(const MysqlClient& client, std::optional<std::string> database,
                  const std::vector<MysqlChecked>& statements) {
  auto lease = co_await mysql_lease(client, std::move(database), check_timeout_ms, true);
  if (!lease) {
    co_return std::unexpected(std::move(lease.error()));
  }
  auto reasons = co_await mysql_reasons_on(lease_connection(*lease), statements, client.dialect);
  co_return settled_check(*lease, std::move(reasons));
}

} // namespace

boost::asio::awaitable<EngineResult<StatementBatch>>
mysql_check_batch_calls(const MysqlClient& client, std::optional<std::string> database,
                        StatementBatch batch) {
  if (batch.write || batch.statements.empty()) {
    co_return batch;
  }
  std::vector<MysqlChecked> checked;
  for (const auto& statement : batch.statements) {
    checked.push_back({statement.text, statement.kind == "use"});
  }
  auto reasons = co_await mysql_batch_calls(client, std::move(database), checked);
  if (!reasons) {
    co_return std::unexpected(std::move(reasons.error()));
  }
  co_return with_call_reasons(std::move(batch), *reasons);
}

boost::asio::awaitable<EngineResult<CallReason>>
mysql_statement_calls(const MysqlClient& client, std::optional<std::string> database,
                      std::string statement) {
  const std::vector<MysqlChecked> checked{{std::move(statement), false}};
  auto reasons = co_await mysql_batch_calls(client, std::move(database), checked);
  if (!reasons) {
    co_return std::unexpected(std::move(reasons.error()));
  }
  co_return std::move(reasons->front());
}

} // namespace lanternix::engines
