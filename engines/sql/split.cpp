#include "engines/sql/split.hpp"

#include "engines/sql/chars.hpp"
#include "engines/sql/lexer.hpp"
#include "engines/sql/scan.hpp"

#include <algorithm>
#include <array>

namespace lanternix::engines {
namespace {

constexpr std::array<std::string_view, 4> routine_words = {"FUNCTION", "PROCEDURE", "TRIGGER",
                                                           "EVENT"};
constexpr std::array<std::string_view, 4> reopening_words = {"IF", "LOOP", "WHILE", "REPEAT"};

char32_t ascii_upper(char32_t c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

class Splitter {
public:
  Splitter(std::string_view text, bool is_postgres)
      : text_(text), cp_(decode_code_points(text)), pg_(is_postgres) {}

  std::vector<std::string> run() {
    const auto& c = cp_.points;
    const std::size_t n = c.size();
    std::size_t i = 0;
    while (i < n) {
      const char32_t ch = c[i];
      const auto next_is = [&](char32_t want) { return i + 1 < n && c[i + 1] == want; };
      if (!pg_ && delimiter_line_at(i)) {
        i = take_delimiter_line(i);
        continue;
      }
      if (word_char(ch)) {
        if (word_begin_ == npos)
          word_begin_ = i;
        blank_ = false;
        ++i;
        continue;
      }
      finish_word(i);
      if (ch != '\n' && !is_white_space(ch))
        blank_ = false;
      if ((ch == '-' && next_is('-') && (pg_ || mysql_dash_comment(cp_, i))) ||
          (!pg_ && ch == '#')) {
        while (i < n && c[i] != '\n')
          ++i;
      } else if (ch == '\'' || ch == '"' || ch == '`') {
        const bool escapes = pg_ ? ch == '\'' && pg_escape_string_at(cp_, i) : ch != '`';
        i = scan_quoted(cp_, i, escapes).end;
      } else if (pg_ && ch == '$' && (i == 0 || !pg_identifier_char(c[i - 1])) &&
                 scan_dollar_quote(cp_, i)) {
        i = scan_dollar_quote(cp_, i)->end;
      } else if (!pg_ && mysql_executable_comment(cp_, i)) {
        // Its text is SQL to MySQL, so delimiters inside it count.
        ++executable_depth_;
        i = *mysql_executable_comment(cp_, i);
      } else if (!pg_ && executable_depth_ > 0 && ch == '*' && next_is('/')) {
        --executable_depth_;
        i += 2;
      } else if (ch == '/' && next_is('*')) {
        i = scan_block_comment(cp_, i, pg_).end;
      } else if (delimiter_at(i)) {
        emit(i);
        i += delimiter_.size();
        start_statement(i);
      } else {
        ++i;
      }
    }
    finish_word(n);
    emit(n);
    return std::move(out_);
  }

private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t routine_window = 8;

  // PostgreSQL identifiers run on over `$` and every non-ASCII code point, so neither can
  // start a dollar quote or a delimiter in the middle of a name.
  bool word_char(char32_t c) const {
    if (!pg_)
      return is_word_char(c);
    if (c >= 0x80 && !is_white_space(c))
      return true;
    if (c == '$')
      return word_begin_ != npos && !is_ascii_digit(cp_.points[word_begin_]);
    return is_word_char(c);
  }

  bool delimiter_at(std::size_t i) const {
    if (depth_ >= 1 || cp_.points.size() - i < delimiter_.size())
      return false;
    return std::equal(delimiter_.begin(), delimiter_.end(), cp_.points.begin() + i);
  }

  bool delimiter_line_at(std::size_t i) const {
    constexpr std::u32string_view keyword = U"DELIMITER";
    const auto& c = cp_.points;
    if (!blank_ || word_begin_ != npos || word_count_ != 0)
      return false;
    if (c.size() - i <= keyword.size())
      return false;
    for (std::size_t k = 0; k < keyword.size(); ++k) {
      if (ascii_upper(c[i + k]) != keyword[k])
        return false;
    }
    return is_white_space(c[i + keyword.size()]);
  }

  std::size_t take_delimiter_line(std::size_t i) {
    const auto& c = cp_.points;
    const std::size_t n = c.size();
    std::size_t j = i + 9;
    while (j < n && (c[j] == ' ' || c[j] == '\t'))
      ++j;
    if (j == n) {
      start_statement(n);
      return n;
    }
    std::size_t k = j;
    while (k < n && !is_white_space(c[k]))
      ++k;
    if (k > j)
      delimiter_.assign(c.begin() + j, c.begin() + k);
    while (k < n && c[k] != '\n')
      ++k;
    start_statement(k);
    return k;
  }

  // Words matter only while they can still make the statement a routine definition (its first
  // eight) and, in a routine definition, for the nesting of its body; the others are counted.
  void finish_word(std::size_t end) {
    if (word_begin_ == npos)
      return;
    const std::string_view raw = slice(word_begin_, end);
    word_begin_ = npos;
    const bool routine = first_is_create_ && routine_word_seen_;
    if (!routine && word_count_ >= routine_window) {
      ++word_count_;
      return;
    }
    const std::string word = to_upper_full(raw);
    if (routine) {
      if (word == "BEGIN" || (word == "CASE" && !after_end_)) {
        ++depth_;
      } else if (word == "END") {
        --depth_;
      } else if (after_end_ && std::find(reopening_words.begin(), reopening_words.end(), word) !=
                                   reopening_words.end()) {
        ++depth_;
      }
    }
    if (word_count_ == 0)
      first_is_create_ = word == "CREATE";
    if (word_count_ < routine_window &&
        std::find(routine_words.begin(), routine_words.end(), word) != routine_words.end())
      routine_word_seen_ = true;
    after_end_ = word == "END";
    ++word_count_;
  }

  void emit(std::size_t end) {
    const auto& c = cp_.points;
    std::size_t from = begin_;
    while (from < end && is_white_space(c[from]))
      ++from;
    while (end > from && is_white_space(c[end - 1]))
      --end;
    if (from == end)
      return;
    // Past the white space only a comment can open a statement without a token.
    const std::string_view statement = slice(from, end);
    const bool may_open_comment = c[from] == '-' || c[from] == '#' || c[from] == '/';
    if (may_open_comment && !sql_has_token(statement, pg_))
      return;
    out_.emplace_back(statement);
  }

  void start_statement(std::size_t begin) {
    begin_ = begin;
    word_count_ = 0;
    first_is_create_ = false;
    routine_word_seen_ = false;
    after_end_ = false;
    depth_ = 0;
    blank_ = true;
  }

  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(cp_.offsets[from], cp_.offsets[to] - cp_.offsets[from]);
  }

  std::string_view text_;
  CodePoints cp_;
  bool pg_;
  std::u32string delimiter_ = U";";
  std::size_t begin_ = 0;            // where the statement buffer starts
  bool blank_ = true;                // the buffer holds white space only
  std::size_t word_begin_ = npos;    // start of the current word
  std::size_t word_count_ = 0;       // finished words of the statement
  bool first_is_create_ = false;     // its first word is CREATE
  bool routine_word_seen_ = false;   // a routine word is among its first `routine_window` words
  bool after_end_ = false;           // its last finished word is END
  long depth_ = 0;                   // BEGIN ... END nesting of a routine definition
  std::size_t executable_depth_ = 0; // MySQL "/*!" comments open
  std::vector<std::string> out_;
};

} // namespace

std::vector<std::string> split_statements(std::string_view text, bool is_postgres) {
  return Splitter(text, is_postgres).run();
}

} // namespace lanternix::engines
