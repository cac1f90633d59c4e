#include "engines/sql/scan.hpp"

namespace lanternix::engines {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

} // namespace

std::size_t multibyte_code_point_at(std::string_view text, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  }
  out = replacement;
  if (length == 0 || pos + length > text.size())
    return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(byte(pos + i)))
      return 1;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 1;
  out = value;
  return length;
}

// A byte that is not a continuation byte always starts a code point of its own (no valid
// sequence holds one after its lead), so the code point before `end` starts at the nearest
// such byte within reach of a four-byte sequence, if that sequence runs exactly to `end`;
// otherwise the last byte is an invalid one.
std::size_t code_point_before(std::string_view text, std::size_t end, char32_t& out) {
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) {
    out = last;
    return 1;
  }
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && continuation(static_cast<unsigned char>(text[start])))
    --start;
  if (!continuation(static_cast<unsigned char>(text[start]))) {
    char32_t value = 0;
    const std::size_t length = code_point_at(text, start, value);
    if (start + length == end) {
      out = value;
      return length;
    }
  }
  out = replacement;
  return 1;
}

ScanEnd scan_quoted(std::string_view text, std::size_t open, bool escapes) {
  const char quote = text[open];
  const std::size_t n = text.size();
  std::size_t i = open + 1;
  while (i < n) {
    if (!escapes) {
      i = text.find(quote, i);
      if (i == std::string_view::npos)
        break;
    }
    const char c = text[i];
    if (escapes && c == '\\') {
      // The escaped code point may be longer than a byte; its other bytes are never ASCII.
      i += 2;
      continue;
    }
    if (c == quote) {
      if (i + 1 < n && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return {i + 1, true};
    }
    ++i;
  }
  return {n, false};
}

std::optional<ScanEnd> scan_dollar_quote(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t tag_end = pos + 1;
  while (tag_end < n && text[tag_end] != '$') {
    char32_t c = 0;
    const std::size_t length = code_point_at(text, tag_end, c);
    if (!is_word_char(c))
      return std::nullopt;
    tag_end += length;
  }
  if (tag_end >= n)
    return std::nullopt;
  if (tag_end > pos + 1 && is_ascii_digit(static_cast<unsigned char>(text[pos + 1])))
    return std::nullopt;
  // Both dollar signs included. The tag holds valid UTF-8 only (U+FFFD is no word character),
  // so its bytes match exactly where its code points do.
  const std::string_view tag = text.substr(pos, tag_end - pos + 1);
  const std::size_t close = text.find(tag, tag_end + 1);
  if (close == std::string_view::npos)
    return ScanEnd{n, false};
  return ScanEnd{close + tag.size(), true};
}

ScanEnd scan_block_comment(std::string_view text, std::size_t pos, bool nests) {
  const std::size_t n = text.size();
  if (!nests) {
    const std::size_t close = pos + 2 <= n ? text.find("*/", pos + 2) : std::string_view::npos;
    if (close == std::string_view::npos)
      return {n, false};
    return {close + 2, true};
  }
  std::size_t depth = 1;
  std::size_t i = pos + 2;
  while (i + 1 < n) {
    if (text[i] == '/' && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0)
        return {i, true};
    } else {
      ++i;
    }
  }
  return {n, false};
}

bool mysql_dash_comment(std::string_view text, std::size_t pos) {
  const std::size_t after = pos + 2;
  if (after >= text.size())
    return true;
  const auto next = static_cast<unsigned char>(text[after]);
  return next <= ' ' || next == 0x7F;
}

namespace {

// Whether the server runs a versioned comment's text: MySQL from the version on, MariaDB too
// but for MySQL's 5.7 to 9.x versions written without its M (save a Galera node's 99997).
bool versioned_comment_runs(std::uint32_t version, bool maria_marker, const SqlDialect& dialect) {
  if (!dialect.known())
    return true;
  if (dialect.galera && version == galera_check_version)
    return true;
  if (version > dialect.version)
    return false;
  return dialect.flavour != SqlFlavour::Mariadb || maria_marker || version < 50700 ||
         version > 99999;
}

// A versioned comment the server skips, from just after its version: it ends at the first
// "*/" that does not close the one plain comment it may hold.
ScanEnd skipped_versioned_comment(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const char c = text[i++];
    if (c == '/' && i < n && text[i] == '*') {
      const std::size_t close = text.find("*/", i + 1);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (c == '*' && i < n && text[i] == '/') {
      return {i + 1, true};
    }
  }
  return {n, false};
}

} // namespace

MysqlCommentOpen mysql_block_comment(std::string_view text, std::size_t pos,
                                     const SqlDialect& dialect) {
  const auto at = [&](std::size_t i, char c) { return i < text.size() && text[i] == c; };
  std::size_t i = pos + 2;
  const bool maria_marker = at(i, 'M') && at(i + 1, '!');
  const bool knows_maria_marker = dialect.flavour != SqlFlavour::Mysql;
  if (at(i, '!')) {
    i += 1;
  } else if (maria_marker && knows_maria_marker) {
    i += 2;
  } else {
    return {false, scan_block_comment(text, pos, false)};
  }
  // A version is five digits, or six where the server reads six; fewer digits are SQL.
  const std::size_t most = dialect.six_digit_versions ? 6 : 5;
  std::size_t digits = 0;
  std::uint32_t version = 0;
  while (digits < most && i + digits < text.size() &&
         is_ascii_digit(static_cast<unsigned char>(text[i + digits]))) {
    version = version * 10 + static_cast<std::uint32_t>(text[i + digits] - '0');
    ++digits;
  }
  if (digits < 5)
    return {true, {i, true}};
  if (versioned_comment_runs(version, maria_marker, dialect))
    return {true, {i + digits, true}};
  return {false, skipped_versioned_comment(text, i + digits)};
}

bool mysql_hint_holds_quote(std::string_view text) {
  for (std::size_t at = text.find("/*+"); at != std::string_view::npos;
       at = text.find("/*+", at + 3)) {
    const std::size_t close = text.find("*/", at + 3);
    const std::string_view hint = text.substr(
        at + 3, close == std::string_view::npos ? std::string_view::npos : close - at - 3);
    if (hint.find_first_of("'\"`") != std::string_view::npos)
      return true;
  }
  return false;
}

bool mysql_reads_hints(const SqlDialect& dialect) {
  constexpr std::uint32_t first_maria_with_hints = 120000;
  if (dialect.is_postgres())
    return false;
  return dialect.flavour != SqlFlavour::Mariadb || dialect.version == 0 ||
         dialect.version >= first_maria_with_hints;
}

bool pg_identifier_char(char32_t c) {
  return c >= 0x80 || c == '$' || is_word_char(c);
}

bool pg_identifier_char_before(std::string_view text, std::size_t end) {
  return pg_identifier_char(static_cast<unsigned char>(text[end - 1]));
}

bool pg_escape_string_at(std::string_view text, std::size_t quote) {
  if (quote == 0 || (text[quote - 1] != 'E' && text[quote - 1] != 'e'))
    return false;
  return quote == 1 || !pg_identifier_char_before(text, quote - 1);
}

} // namespace lanternix::engines
