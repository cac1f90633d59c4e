/*
 * Judges whether a statement may run in a read-only session and whether that session needs
 * cleaning afterwards. Both entry points ask for the readings the server may give the text, split
 * it under each one into top-level statements, and judge each by its words. One part that trips
 * under one reading settles the answer, and too many readings count as a refusal or a reset.
 */
#include "engines/sql/guard.hpp"

#include "engines/sql/chars.hpp"
#include "engines/sql/lexer.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace lanternix::engines {
namespace {

// Strings, quoted identifiers and symbols drop out, so neighbours in the list need not be adjacent
// in the text. The lexer upper-cases words, so compare them with upper-case literals only.
std::vector<std::string> words_of(std::string_view statement, SqlDialect dialect) {
  std::vector<std::string> words;
  for (auto& token : sql_tokens(statement, dialect)) {
    if (token.kind == SqlTokenKind::Word)
      words.push_back(std::move(token.text));
  }
  return words;
}

bool one_of(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool holds_pair(const std::vector<std::string>& words, std::string_view first,
                std::string_view second) {
  // Writing the bound as i + 1 keeps an empty list from wrapping around at size() - 1.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == first && words[i + 1] == second)
      return true;
  }
  return false;
}

std::optional<std::string> guard_single(std::string_view statement, SqlDialect dialect) {
  const auto words = words_of(statement, dialect);
  const std::string lower = to_lower_full(statement);
  const std::string kw = words.empty() ? std::string() : words.front();
  // Dots and @ belong to words, so a substring search is needed to find READ_ONLY inside
  // @@SESSION.TRANSACTION_READ_ONLY.
  const bool mentions =
      std::any_of(words.begin(), words.end(),
                  [](const std::string& w) { return w.find("READ_ONLY") != std::string::npos; }) ||
      holds_pair(words, "READ", "WRITE");
  if (one_of(kw, {"XA", "SET", "RESET", "BEGIN", "START", "DISCARD"})) {
    if (mentions)
      return "this statement would change the read-only session setting";
    if (kw == "SET" && holds_pair(words, "SESSION", "AUTHORIZATION")) {
      return "SET SESSION AUTHORIZATION is not allowed on a read-only run";
    }
    if ((kw == "RESET" || kw == "DISCARD") && words.size() > 1 && words[1] == "ALL") {
      return kw + " ALL would reset the read-only session setting";
    }
  }
  // Searches the raw text, strings and comments included: set_config takes the setting's name as a
  // string, which words_of drops.
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("set_config") && has("read_only")) {
    return "set_config on the read-only setting is not allowed";
  }
  // SHOW and SELECT may name the variable to read it; after another first word, or none, the
  // mention is refused.
  if ((has("transaction_read_only") || has("tx_read_only")) && kw != "SHOW" && kw != "SELECT") {
    return "this statement would change the read-only session setting";
  }
  return std::nullopt;
}

bool reset_single(std::string_view statement, SqlDialect dialect) {
  const auto words = words_of(statement, dialect);
  if (words.empty())
    return false;
  if (one_of(words.front(), {"XA", "BEGIN", "START", "SAVEPOINT"}))
    return true;
  return words.front() == "SET" &&
         std::any_of(words.begin(), words.end(), [](const std::string& w) {
           return w == "AUTOCOMMIT" || w.ends_with(".AUTOCOMMIT");
         });
}

// A text that still holds several statements reaches the server whole: each one counts.
std::vector<std::string_view> statements_in(std::string_view text, SqlDialect dialect) {
  std::vector<std::string_view> statements;
  for (const auto& piece : top_level_pieces(text, dialect)) {
    statements.push_back(text.substr(piece.begin, piece.end - piece.begin));
  }
  // With fewer than two pieces the whole text is judged, including comments that a piece's range
  // would cut off. The views point into the caller's text.
  if (statements.size() < 2)
    return {text};
  return statements;
}

std::optional<std::string> guard_reading(std::string_view statement, SqlDialect reading) {
  for (const auto part : statements_in(statement, reading)) {
    // Each part is lexed under the same reading that split it.
    if (auto refusal = guard_single(part, reading))
      return refusal;
  }
  return std::nullopt;
}

bool reset_reading(std::string_view statement, SqlDialect reading) {
  const auto parts = statements_in(statement, reading);
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return reset_single(part, reading); });
}

} // namespace

std::optional<std::string> read_only_guard(std::string_view statement, SqlDialect dialect) {
  const auto readings = sql_readings(statement, dialect);
  if (!readings)
    return std::string(too_many_readings);
  for (const SqlDialect& reading : *readings) {
    if (auto refusal = guard_reading(statement, reading))
      return refusal;
  }
  return std::nullopt;
}

bool needs_session_reset(std::string_view statement, SqlDialect dialect) {
  const auto readings = sql_readings(statement, dialect);
  // Without readings the answer is yes, so an unreadable statement costs a reset instead of
  // leaving a transaction open.
  return !readings ||
         std::any_of(readings->begin(), readings->end(),
                     [&](const SqlDialect& reading) { return reset_reading(statement, reading); });
}

} // namespace lanternix::engines
