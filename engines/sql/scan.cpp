#include "engines/sql/scan.hpp"

namespace lanternix::engines {

ScanEnd scan_quoted(const CodePoints& text, std::size_t open, bool escapes) {
  const auto& cp = text.points;
  const char32_t quote = cp[open];
  std::size_t i = open + 1;
  while (i < cp.size()) {
    if (escapes && cp[i] == '\\') {
      i += 2;
      continue;
    }
    if (cp[i] == quote) {
      if (i + 1 < cp.size() && cp[i + 1] == quote) {
        i += 2;
        continue;
      }
      return {i + 1, true};
    }
    ++i;
  }
  return {cp.size(), false};
}

std::optional<ScanEnd> scan_dollar_quote(const CodePoints& text, std::size_t pos) {
  const auto& cp = text.points;
  std::size_t tag_end = pos + 1;
  while (tag_end < cp.size() && cp[tag_end] != '$') {
    if (!is_word_char(cp[tag_end]))
      return std::nullopt;
    ++tag_end;
  }
  if (tag_end >= cp.size())
    return std::nullopt;
  if (tag_end > pos + 1 && is_ascii_digit(cp[pos + 1]))
    return std::nullopt;
  const std::size_t tag_length = tag_end - pos + 1; // both dollar signs included
  for (std::size_t i = tag_end + 1; i + tag_length <= cp.size(); ++i) {
    if (cp[i] != '$')
      continue;
    bool same = true;
    for (std::size_t k = 0; k < tag_length && same; ++k)
      same = cp[i + k] == cp[pos + k];
    if (same)
      return ScanEnd{i + tag_length, true};
  }
  return ScanEnd{cp.size(), false};
}

ScanEnd scan_block_comment(const CodePoints& text, std::size_t pos, bool nests) {
  const auto& cp = text.points;
  std::size_t depth = 1;
  std::size_t i = pos + 2;
  while (i + 1 < cp.size()) {
    if (nests && cp[i] == '/' && cp[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (cp[i] == '*' && cp[i + 1] == '/') {
      i += 2;
      if (--depth == 0)
        return {i, true};
    } else {
      ++i;
    }
  }
  return {cp.size(), false};
}

bool mysql_dash_comment(const CodePoints& text, std::size_t pos) {
  const std::size_t after = pos + 2;
  return after >= text.points.size() || text.points[after] <= ' ';
}

std::optional<std::size_t> mysql_executable_comment(const CodePoints& text, std::size_t pos) {
  const auto& cp = text.points;
  const auto at = [&](std::size_t i, char32_t c) { return i < cp.size() && cp[i] == c; };
  if (!at(pos, '/') || !at(pos + 1, '*'))
    return std::nullopt;
  std::size_t i = pos + 2;
  if (at(i, '!')) {
    i += 1;
  } else if (at(i, 'M') && at(i + 1, '!')) {
    i += 2;
  } else {
    return std::nullopt;
  }
  // A version number is five or six digits; shorter runs are part of the SQL.
  std::size_t digits = 0;
  while (digits < 6 && i + digits < cp.size() && is_ascii_digit(cp[i + digits]))
    ++digits;
  return digits >= 5 ? i + digits : i;
}

bool pg_identifier_char(char32_t c) {
  return c >= 0x80 || c == '$' || is_word_char(c);
}

bool pg_escape_string_at(const CodePoints& text, std::size_t quote) {
  const auto& cp = text.points;
  if (quote == 0 || (cp[quote - 1] != 'E' && cp[quote - 1] != 'e'))
    return false;
  return quote == 1 || !pg_identifier_char(cp[quote - 2]);
}

} // namespace lanternix::engines
