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
constexpr std::array<std::string_view, 5> reopening_words = {"IF", "LOOP", "WHILE", "REPEAT",
                                                             "FOR"};

char32_t ascii_upper(char32_t c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

class Splitter {
public:
  Splitter(std::string_view text, SqlDialect dialect)
      : text_(text), dialect_(dialect), pg_(dialect.is_postgres()) {}

  std::vector<std::string_view> run() {
    const std::string_view c = text_;
    const std::size_t n = c.size();
    std::size_t i = 0;
    while (i < n) {
      const auto next_is = [&](char want) { return i + 1 < n && c[i + 1] == want; };
      if (!pg_ && delimiter_line_at(i)) {
        i = take_delimiter_line(i);
        continue;
      }
      if (!pg_ && dropped_comment_line_at(i)) {
        i = std::min(c.find('\n', i), n);
        start_statement(i);
        continue;
      }
      char32_t ch = 0;
      const std::size_t length = code_point_at(c, i, ch);
      if (word_char(ch)) {
        if (word_begin_ == npos)
          word_begin_ = i;
        only_comments_ = false;
        i += length;
        continue;
      }
      finish_word(i);
      if (!is_white_space(ch) && !comment_the_client_drops(i))
        only_comments_ = false;
      if ((ch == '-' && next_is('-') && (pg_ || mysql_dash_comment(c, i))) || (!pg_ && ch == '#')) {
        i = std::min(c.find('\n', i), n);
      } else if (ch == '\'' || ch == '"' || ch == '`') {
        const bool escapes = pg_ ? ch == '\'' && pg_escape_string_at(c, i) : ch != '`';
        i = scan_quoted(c, i, escapes).end;
        after_end_ = false;
      } else if (pg_ && ch == '$' && (i == 0 || !pg_identifier_char_before(c, i))) {
        if (const auto quote = scan_dollar_quote(c, i)) {
          i = quote->end;
        } else {
          i += length;
        }
        after_end_ = false;
      } else if (!pg_ && ch == '/' && next_is('*')) {
        // The text of a versioned comment the server runs is SQL, so delimiters inside count.
        const MysqlCommentOpen open = mysql_block_comment(c, i, dialect_);
        in_running_comment_ = in_running_comment_ || open.runs;
        i = open.end.end;
      } else if (!pg_ && in_running_comment_ && ch == '*' && next_is('/')) {
        in_running_comment_ = false;
        i += 2;
      } else if (ch == '/' && next_is('*')) {
        i = scan_block_comment(c, i, true).end;
      } else if (delimiter_at(i)) {
        emit(i);
        i += delimiter_length();
        start_statement(i);
      } else {
        // Only white space and comments keep an END next to the word that names its block:
        // the END of "END; IF" closed a statement, and the IF opens one.
        if (!is_white_space(ch))
          after_end_ = false;
        i += length;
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
      return word_begin_ != npos && !is_ascii_digit(static_cast<unsigned char>(text_[word_begin_]));
    return is_word_char(c);
  }

  // The delimiter matches its code points: an ASCII one byte for byte, any other one read
  // code point by code point (a byte that is not valid UTF-8 in it reads as U+FFFD). Only the
  // ";" delimiter waits for a routine's body to close: a text that names its own delimiter cuts
  // wherever it stands outside quotes and comments, as the MySQL and MariaDB clients cut it.
  bool delimiter_at(std::size_t i) const {
    if (depth_ >= 1 && delimiter_ == ";")
      return false;
    if (delimiter_ascii_)
      return text_[i] == delimiter_.front() && text_.substr(i, delimiter_.size()) == delimiter_;
    std::size_t at = i;
    for (const char32_t want : delimiter_points_) {
      char32_t c = 0;
      if (at >= text_.size())
        return false;
      at += code_point_at(text_, at, c);
      if (c != want)
        return false;
    }
    delimiter_length_ = at - i;
    return true;
  }

  std::size_t delimiter_length() const {
    return delimiter_ascii_ ? delimiter_.size() : delimiter_length_;
  }

  // The command-line client sends plain comments nowhere, so a DELIMITER line after comment
  // lines still finds its statement empty; a versioned comment it keeps and sends.
  bool comment_the_client_drops(std::size_t i) const {
    const auto at = [&](std::size_t k, char want) { return k < text_.size() && text_[k] == want; };
    if (pg_)
      return false;
    if (at(i, '#') || (at(i, '-') && at(i + 1, '-') && mysql_dash_comment(text_, i)))
      return true;
    return at(i, '/') && at(i + 1, '*') && !at(i + 2, '!') && !(at(i + 2, 'M') && at(i + 3, '!'));
  }

  // The client drops every line that starts with "--" in its first column, also one the server
  // would read as code ("--- x" is a minus and a comment to it). Before a statement's first
  // token such a line is left out of the statement, as the client leaves it out.
  bool dropped_comment_line_at(std::size_t i) const {
    if (!only_comments_ || word_begin_ != npos || (i > 0 && text_[i - 1] != '\n'))
      return false;
    return text_.substr(i, 2) == "--" && !mysql_dash_comment(text_, i);
  }

  // A DELIMITER line is the client's command where it starts a line (after white space) while
  // the statement holds nothing the client would send.
  bool delimiter_line_at(std::size_t i) const {
    constexpr std::string_view keyword = "DELIMITER";
    const std::string_view c = text_;
    if (!only_comments_ || word_begin_ != npos || word_count_ != 0)
      return false;
    if (c.size() - i <= keyword.size())
      return false;
    for (std::size_t k = 0; k < keyword.size(); ++k) {
      if (ascii_upper(static_cast<unsigned char>(c[i + k])) != static_cast<char32_t>(keyword[k]))
        return false;
    }
    char32_t after = 0;
    code_point_at(c, i + keyword.size(), after);
    if (!is_white_space(after))
      return false;
    std::size_t line_start = i;
    const auto blank_byte = [](char b) {
      return b != '\n' && static_cast<unsigned char>(b) < 0x80 &&
             is_white_space(static_cast<unsigned char>(b));
    };
    while (line_start > 0 && blank_byte(c[line_start - 1]))
      --line_start;
    return line_start == 0 || c[line_start - 1] == '\n';
  }

  std::size_t take_delimiter_line(std::size_t i) {
    const std::string_view c = text_;
    const std::size_t n = c.size();
    std::size_t j = i + 9;
    while (j < n && (c[j] == ' ' || c[j] == '\t'))
      ++j;
    if (j == n) {
      start_statement(n);
      return n;
    }
    std::size_t k = j;
    std::u32string points;
    while (k < n) {
      char32_t point = 0;
      const std::size_t length = code_point_at(c, k, point);
      if (is_white_space(point))
        break;
      points.push_back(point);
      k += length;
    }
    if (k > j) {
      delimiter_ = c.substr(j, k - j);
      delimiter_points_ = std::move(points);
      delimiter_ascii_ = std::all_of(delimiter_.begin(), delimiter_.end(),
                                     [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    }
    k = std::min(c.find('\n', k), n);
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
    const std::string_view c = text_;
    std::size_t from = begin_;
    char32_t point = 0;
    while (from < end) {
      const std::size_t length = code_point_at(c, from, point);
      if (!is_white_space(point))
        break;
      from += length;
    }
    while (end > from) {
      const std::size_t length = code_point_before(c, end, point);
      if (!is_white_space(point))
        break;
      end -= length;
    }
    if (from == end)
      return;
    // Past the white space only a comment can open a statement without a token.
    const std::string_view statement = slice(from, end);
    const bool may_open_comment = c[from] == '-' || c[from] == '#' || c[from] == '/';
    if (may_open_comment && !sql_has_token(statement, dialect_))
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
    only_comments_ = true;
  }

  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(from, to - from);
  }

  std::string_view text_;
  SqlDialect dialect_;
  bool pg_;
  std::string_view delimiter_ = ";";       // as written in the text
  std::u32string delimiter_points_ = U";"; // its code points
  bool delimiter_ascii_ = true;
  mutable std::size_t delimiter_length_ = 1; // bytes of the last match of a non-ASCII one
  std::size_t begin_ = 0;                    // where the statement buffer starts
  bool only_comments_ = true;       // the buffer holds white space and comments the client drops
  std::size_t word_begin_ = npos;   // start of the current word
  std::size_t word_count_ = 0;      // finished words of the statement
  bool first_is_create_ = false;    // its first word is CREATE
  bool routine_word_seen_ = false;  // a routine word is among its first `routine_window` words
  bool after_end_ = false;          // its last word is END, with only blanks and comments since
  long depth_ = 0;                  // BEGIN ... END nesting of a routine definition
  bool in_running_comment_ = false; // in a MySQL versioned comment the server runs
  std::vector<std::string_view> out_;
};

} // namespace

std::vector<std::string_view> split_statement_views(std::string_view text, SqlDialect dialect) {
  return Splitter(text, dialect).run();
}

std::vector<std::string> split_statements(std::string_view text, SqlDialect dialect) {
  const auto views = split_statement_views(text, dialect);
  return {views.begin(), views.end()};
}

} // namespace lanternix::engines
