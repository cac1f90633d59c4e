/*
 * Replaces literal values in a statement by "?", choosing the method by engine kind. SQL is cut
 * into lexemes and rebuilt with its literals swapped; Redis and Elasticsearch texts are handled
 * line by line. `mask_literals` works on characters and needs no valid syntax, so it serves
 * MongoDB texts and is also the fallback for SQL that does not lex and for Elasticsearch lines
 * that are not requests. The scanners walk decoded code points and use `offsets` to cut the
 * original bytes, so kept parts are copied unchanged.
 */
#include "engines/redact.hpp"

#include "base/ascii.hpp"
#include "engines/sql/chars.hpp"
#include "engines/sql/lexer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace lanternix::engines {

namespace {

constexpr std::string_view hidden = "?";

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lines of a text split at every line feed, each redacted, joined again.
template <typename LineRedact> std::string redact_lines(std::string_view text, LineRedact redact) {
  std::string out;
  while (true) {
    auto feed = text.find('\n');
    out += redact(text.substr(0, feed));
    if (feed == std::string_view::npos) {
      return out;
    }
    out += '\n';
    // A text that ends in a line feed goes round once more with an empty line, which keeps that
    // last feed in the result.
    text.remove_prefix(feed + 1);
  }
}

// The SQL lexer keeps the prefix of B'..', X'..', N'..' and U&'..' strings apart from the
// quoted part, and an exponent's sign apart from its number; a literal spans them all.
std::size_t literal_end(const std::vector<Lexeme>& lexemes, std::size_t i, bool is_postgres) {
  // The result is the index just past the literal, or `i` itself when no literal starts there.
  // Pieces must touch: a gap between them makes them separate tokens.
  auto adjacent = [&](std::size_t a, std::size_t b) {
    return b < lexemes.size() && lexemes[a].end == lexemes[b].begin;
  };
  const auto& lexeme = lexemes[i];
  if (lexeme.kind == LexKind::Word && adjacent(i, i + 1) &&
      lexemes[i + 1].kind == LexKind::String) {
    if (lexeme.text == "B" || lexeme.text == "X" || lexeme.text == "N") {
      return i + 2;
    }
  }
  if (is_postgres && lexeme.kind == LexKind::Word && lexeme.text == "U" && adjacent(i, i + 1) &&
      is_symbol(lexemes[i + 1], '&') && adjacent(i + 1, i + 2) &&
      lexemes[i + 2].kind == LexKind::String) {
    return i + 3;
  }
  if (lexeme.kind == LexKind::String) {
    return i + 1;
  }
  if (lexeme.kind == LexKind::Number) {
    // "1e-5" arrives as the number "1e", the symbol "-" and the number "5"; taking all three gives
    // one "?" instead of "?-?".
    bool exponent =
        !lexeme.text.empty() && (lexeme.text.back() == 'e' || lexeme.text.back() == 'E');
    if (exponent && adjacent(i, i + 1) &&
        (is_symbol(lexemes[i + 1], '+') || is_symbol(lexemes[i + 1], '-')) &&
        adjacent(i + 1, i + 2) && lexemes[i + 2].kind == LexKind::Number) {
      return i + 3;
    }
    return i + 1;
  }
  return i;
}

// "$1" is a parameter placeholder, not the number 1.
bool placeholder_number(const std::vector<Lexeme>& lexemes, std::size_t i) {
  // The dollar sign must touch the number: in "$ 1" the number counts as a literal.
  return i > 0 && lexemes[i].kind == LexKind::Number && is_symbol(lexemes[i - 1], '$') &&
         lexemes[i - 1].end == lexemes[i].begin;
}

// The position of the quote that closes the string opened at `open`, or the text's end.
std::size_t string_close(const CodePoints& cp, std::size_t open) {
  const auto& c = cp.points;
  for (std::size_t i = open + 1; i < c.size(); ++i) {
    if (c[i] == '\\') {
      ++i;
    } else if (c[i] == c[open]) {
      return i;
    }
  }
  return c.size();
}

// Where the regular expression opened by the slash at `open` ends (past its flags), when a
// closing slash comes before the next line feed.
std::optional<std::size_t> regex_end(const CodePoints& cp, std::size_t open) {
  const auto& c = cp.points;
  for (std::size_t i = open + 1; i < c.size(); ++i) {
    if (c[i] == '\n') {
      return std::nullopt;
    }
    // Skipping the escaped character keeps the slash of "\/" from ending the expression early.
    if (c[i] == '\\') {
      ++i;
    } else if (c[i] == '/') {
      std::size_t end = i + 1;
      while (end < c.size() && is_ascii_letter(c[end])) {
        ++end;
      }
      return end;
    }
  }
  return std::nullopt;
}

// Deliberately wide, so that "1.5e-3", "0xFF" and "1_000" are each swallowed whole and leave no
// digits behind the "?".
bool number_char(char32_t c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
}

} // namespace

std::string redact_statement(EngineKind kind, std::string_view text) {
  switch (kind) {
  case EngineKind::Postgres:
    return sql_redact(text, true);
  case EngineKind::Redis:
    return redact_lines(text, redis_line_redact);
  case EngineKind::Mongo:
    return mask_literals(text);
  case EngineKind::Elastic:
    return redact_lines(text, es_line_redact);
  default:
    return sql_redact(text, false);
  }
}

std::string sql_redact(std::string_view text, bool is_postgres) {
  auto lexemes = sql_lex(text, is_postgres);
  // One unclosed lexeme sends the whole text to `mask_literals`, because token borders around an
  // open quote or comment cannot be relied on.
  if (std::ranges::any_of(lexemes, [](const Lexeme& l) { return !l.closed; })) {
    return mask_literals(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lexemes.size();) {
    // Equal to `i` means copy this lexeme. The output is built from lexemes alone, so white space
    // and comments stay only because the lexer yields them too.
    auto end = placeholder_number(lexemes, i) ? i : literal_end(lexemes, i, is_postgres);
    if (end > i) {
      out += hidden;
      i = end;
    } else {
      out += text.substr(lexemes[i].begin, lexemes[i].end - lexemes[i].begin);
      ++i;
    }
  }
  return out;
}

std::string redis_line_redact(std::string_view line) {
  auto cp = decode_code_points(line);
  const auto& c = cp.points;
  std::vector<std::string_view> args;
  std::size_t i = 0;
  while (i < c.size()) {
    if (is_white_space(c[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < c.size() && !is_white_space(c[i])) {
      // A quoted stretch belongs to the argument around it, spaces included, so `a"b c"d` is one
      // argument. An unclosed quote takes the rest of the line.
      if (c[i] == '\'' || c[i] == '"') {
        auto close = std::find(c.begin() + static_cast<std::ptrdiff_t>(i) + 1, c.end(), c[i]);
        i = close == c.end() ? c.size() : static_cast<std::size_t>(close - c.begin()) + 1;
      } else {
        ++i;
      }
    }
    // `i` may equal the number of code points here, so `offsets` needs one entry more than
    // `points`, holding the end of the text.
    args.push_back(line.substr(cp.offsets[start], cp.offsets[i] - cp.offsets[start]));
  }
  if (args.empty()) {
    return std::string(line);
  }
  constexpr std::array<std::string_view, 6> secret_first{"AUTH",   "HELLO",   "ACL",
                                                         "CONFIG", "MIGRATE", "CLIENT"};
  bool hide_first =
      std::ranges::find(secret_first, base::ascii_upper(args[0])) != secret_first.end();
  std::string out(args[0]);
  for (std::size_t a = 1; a < args.size(); ++a) {
    out += ' ';
    // "SET user:1 abc EX 10" becomes "SET user:1 ? ? ?", while "CONFIG SET x y" becomes "CONFIG ?
    // ? ?" because its first argument is hidden too.
    out += (a == 1 && !hide_first) ? args[a] : hidden;
  }
  return out;
}

std::string es_line_redact(std::string_view line) {
  auto cp = decode_code_points(line);
  std::size_t start = 0;
  while (start < cp.points.size() && is_white_space(cp.points[start])) {
    ++start;
  }
  std::size_t end = start;
  while (end < cp.points.size() && !is_white_space(cp.points[end])) {
    ++end;
  }
  auto word =
      base::ascii_upper(line.substr(cp.offsets[start], cp.offsets[end] - cp.offsets[start]));
  constexpr std::array<std::string_view, 6> methods{"GET",    "POST", "PUT",
                                                    "DELETE", "HEAD", "PATCH"};
  // The first word decides, in any case and after any indentation. A blank line yields an empty
  // word and falls through to `mask_literals`, which leaves it as it is.
  if (std::ranges::find(methods, word) != methods.end()) {
    return std::string(line);
  }
  return mask_literals(line);
}

std::string mask_literals(std::string_view text) {
  auto cp = decode_code_points(text);
  const auto& c = cp.points;
  auto slice = [&](std::size_t from, std::size_t to) {
    return text.substr(cp.offsets[from], cp.offsets[to] - cp.offsets[from]);
  };
  std::string out;
  out.reserve(text.size());
  char32_t last_written = 0; // the last character written that is not white space
  auto write_hidden = [&] {
    out += hidden;
    // Recording the "?" ends the value position, so in "[6/2]" the slash after the hidden 6 is not
    // tried as the start of a regular expression.
    last_written = '?';
  };
  std::size_t i = 0;
  while (i < c.size()) {
    char32_t ch = c[i];
    if (ch == '\'' || ch == '"') {
      std::size_t close = string_close(cp, i);
      // For an unclosed string `close` is already the text's end, and one more would run past
      // `offsets`.
      std::size_t after = std::min(close + 1, c.size());
      std::size_t look = after;
      while (look < c.size() && is_white_space(c[look])) {
        ++look;
      }
      // A closed string followed by a colon is an object key and stays: `{name: "Ann", "age": 41}`
      // becomes `{name: ?, "age": ?}`.
      if (close < c.size() && look < c.size() && c[look] == ':') {
        out += slice(i, after);
        last_written = ch;
      } else {
        write_hidden();
      }
      i = after;
      continue;
    }
    // White space does not change `last_written`, so "a: 5" counts as well as "a:5". Digits inside
    // a name such as "col2" follow a letter and stay.
    bool value_position = last_written == ',' || last_written == ':' || last_written == '[';
    if (value_position) {
      bool number_start =
          is_ascii_digit(ch) || (ch == '-' && i + 1 < c.size() && is_ascii_digit(c[i + 1]));
      if (number_start) {
        std::size_t end = i + 1;
        while (end < c.size() && number_char(c[end])) {
          ++end;
        }
        write_hidden();
        i = end;
        continue;
      }
      if (ch == '/') {
        // Without a closing slash on the same line, the slash is copied as an ordinary character.
        if (auto end = regex_end(cp, i)) {
          write_hidden();
          i = *end;
          continue;
        }
      }
    }
    out += slice(i, i + 1);
    if (!is_white_space(ch)) {
      last_written = ch;
    }
    ++i;
  }
  return out;
}

} // namespace lanternix::engines
