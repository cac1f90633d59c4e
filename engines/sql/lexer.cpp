/*
 * Turns SQL text into lexemes in one pass from left to right, and derives the token lists, the
 * token test and the statement pieces from them. The order of the branches in the main loop
 * matters, since an earlier one can claim characters that a later one would accept. Versioned
 * comments that run are the one construct carried across iterations: their opening marker is
 * remembered until its end mark arrives.
 */
#include "engines/sql/lexer.hpp"

#include "engines/sql/chars.hpp"
#include "engines/sql/scan.hpp"

#include <algorithm>
#include <optional>

namespace lanternix::engines {
namespace {

bool is_token(LexKind kind) {
  return kind != LexKind::Space && kind != LexKind::Comment;
}

// Under PostgreSQL this takes even non-ASCII spaces, in step with space(), which refuses them.
bool word_start(char32_t c, bool is_postgres) {
  if (is_postgres && c >= 0x80)
    return true;
  return is_alphabetic(c) || c == '@' || c == '_';
}

// A dot continues a word, so an unquoted a.b is the single word A.B, and callers must split it or
// match its ending.
bool word_continue(char32_t c, bool is_postgres) {
  if (is_postgres && c >= 0x80)
    return true;
  return is_word_char(c) || c == '$' || c == '.' || c == '@';
}

// Letters and dots keep 0x1F and 1.5 whole, but a sign ends the number: 1e-5 gives 1e, - and 5.
bool number_continue(char32_t c) {
  return is_ascii_alnum(c) || c == '.';
}

class Lexer {
public:
  Lexer(std::string_view text, SqlDialect dialect)
      : text_(text), dialect_(dialect), pg_(dialect.is_postgres()) {}

  // Every lexeme, or with `first_token_only` the lexemes up to the first token.
  std::vector<Lexeme> run(bool first_token_only = false) {
    const std::string_view c = text_;
    const std::size_t n = c.size();
    std::size_t i = 0;
    while (i < n && !(first_token_only && !out_.empty() && is_token(out_.back().kind))) {
      char32_t ch = 0;
      const std::size_t length = code_point_at(c, i, ch);
      const auto next_is = [&](char want) { return i + 1 < n && c[i + 1] == want; };
      if (space(ch)) {
        std::size_t j = i + length;
        while (j < n) {
          char32_t next = 0;
          const std::size_t next_length = code_point_at(c, j, next);
          if (!space(next))
            break;
          j += next_length;
        }
        i = push(LexKind::Space, i, j, {});
      } else if ((ch == '-' && next_is('-') && (pg_ || mysql_dash_comment(c, i))) ||
                 (!pg_ && ch == '#')) {
        // The newline stays outside the comment and becomes white space; without one, min turns
        // npos into the end of the text.
        i = push(LexKind::Comment, i, std::min(c.find('\n', i), n), {});
      } else if (!pg_ && ch == '/' && next_is('*')) {
        // A versioned comment the server runs: the marker alone is a comment, what follows is
        // SQL up to the first "*/" (a second marker inside does not wait for a second one).
        const MysqlCommentOpen open = mysql_block_comment(c, i, dialect_);
        // Holds the index the marker is about to get in out_, since a pointer would not survive
        // the vector growing. A marker inside an open one leaves it unchanged.
        if (open.runs && !open_marker_)
          open_marker_ = out_.size();
        i = push(LexKind::Comment, i, open.end.end, {}, open.end.closed);
      } else if (!pg_ && open_marker_ && ch == '*' && next_is('/')) {
        open_marker_.reset();
        i = push(LexKind::Comment, i, i + 2, {});
      } else if (ch == '/' && next_is('*')) {
        // Only PostgreSQL text gets here, because the MySQL branch above takes each opening mark
        // first.
        const ScanEnd end = scan_block_comment(c, i, true);
        i = push(LexKind::Comment, i, end.end, {}, end.closed);
      } else if (ch == '\'' || ch == '"' || ch == '`') {
        // A double quote opens an identifier in PostgreSQL but a string in MySQL. Backslashes
        // escape only in MySQL strings here; PostgreSQL's E strings have their own branch.
        const bool ident = ch == '`' || (pg_ && ch == '"');
        const bool escapes = !pg_ && ch != '`';
        i = quoted(i, i, ident ? LexKind::QuotedIdent : LexKind::String, escapes);
      } else if (pg_ && (ch == 'E' || ch == 'e') && next_is('\'')) {
        // Must precede the word branch, which would take the E as a word and leave a string read
        // without escapes. A name ending in e is not affected, as the word branch has already
        // consumed it whole.
        i = quoted(i, i + 1, LexKind::String, true);
      } else if (pg_ && ch == '$') {
        i = dollar(i);
      } else if (word_start(ch, pg_)) {
        std::size_t j = i + length;
        while (j < n) {
          char32_t next = 0;
          const std::size_t next_length = code_point_at(c, j, next);
          if (!word_continue(next, pg_))
            break;
          j += next_length;
        }
        // The range still covers the original spelling, so a caller that needs the case as written
        // cuts it from the text.
        i = push(LexKind::Word, i, j, to_upper_full(slice(i, j)));
      } else if (is_ascii_digit(ch)) {
        std::size_t j = i + 1;
        while (j < n && number_continue(static_cast<unsigned char>(c[j])))
          ++j;
        i = push(LexKind::Number, i, j, std::string(slice(i, j)));
      } else {
        // One code point per symbol, so <= arrives as < followed by =.
        i = push(LexKind::Symbol, i, i + length, std::string(slice(i, i + length)));
      }
    }
    // After an early stop this can flag a marker whose end was simply not reached; sql_has_token,
    // the one caller that stops early, looks only at the kind.
    if (open_marker_)
      out_[*open_marker_].closed = false;
    // Moves the result out, so a Lexer serves for one run.
    return std::move(out_);
  }

private:
  // PostgreSQL reads no non-ASCII code point as white space between tokens.
  bool space(char32_t c) const { return is_white_space(c) && !(pg_ && c >= 0x80); }

  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(from, to - from);
  }

  std::size_t push(LexKind kind, std::size_t from, std::size_t to, std::string text,
                   bool closed = true) {
    out_.push_back({kind, from, to, std::move(text), closed});
    return to;
  }

  // A quoted run whose lexeme starts at `from` (an E prefix included) and whose quote is at
  // `quote`.
  std::size_t quoted(std::size_t from, std::size_t quote, LexKind kind, bool escapes) {
    const ScanEnd end = scan_quoted(text_, quote, escapes);
    const char q = text_[quote];
    const std::size_t content_end = end.closed ? end.end - 1 : end.end;
    // Runs between escapes are copied whole; an escape (a backslash, or the first of a doubled
    // quote) is dropped and the code point after it starts the next run. The bytes of a
    // multi-byte code point are never a backslash or a quote.
    std::string content;
    std::size_t run = quote + 1;
    // For 'it''s' the quote at 3 ends the run "it", the next run starts at the quote at 4, and the
    // content becomes it's.
    for (std::size_t i = quote + 1; i < content_end; ++i) {
      const bool escape = (escapes && text_[i] == '\\') || text_[i] == q;
      // An escape with nothing after it, as in an unclosed string ending in a backslash, stays in
      // the content.
      if (escape && i + 1 < content_end) {
        content += slice(run, i);
        run = ++i;
      }
    }
    content += slice(run, content_end);
    return push(kind, from, end.end, std::move(content), end.closed);
  }

  // Reads a dollar-quoted string or, failing that, a lone $ with any digits after it. For $a$x$a$
  // the tag is 3 bytes long and the end is 7, so the content is the byte at 3, x.
  std::size_t dollar(std::size_t i) {
    if (const auto quote = scan_dollar_quote(text_, i)) {
      const std::size_t tag_end = text_.find('$', i + 1);
      const std::size_t tag_length = tag_end - i + 1;
      const std::size_t content_end = quote->closed ? quote->end - tag_length : quote->end;
      return push(LexKind::String, i, quote->end, std::string(slice(tag_end + 1, content_end)),
                  quote->closed);
    }
    push(LexKind::Symbol, i, i + 1, "$");
    // Takes digits only, unlike the general number branch, so $1and gives $, 1 and the word AND.
    std::size_t j = i + 1;
    while (j < text_.size() && is_ascii_digit(static_cast<unsigned char>(text_[j])))
      ++j;
    if (j > i + 1)
      push(LexKind::Number, i + 1, j, std::string(slice(i + 1, j)));
    return j;
  }

  // Borrowed, so the caller's text must outlive the run; the lexemes hold their own strings.
  std::string_view text_;
  SqlDialect dialect_;
  bool pg_;
  std::optional<std::size_t> open_marker_; // a versioned comment that runs, not closed yet
  std::vector<Lexeme> out_;
};

SqlTokenKind token_kind(LexKind kind) {
  switch (kind) {
  case LexKind::Word:
    return SqlTokenKind::Word;
  case LexKind::QuotedIdent:
    return SqlTokenKind::QuotedIdent;
  case LexKind::String:
    return SqlTokenKind::String;
  case LexKind::Number:
    return SqlTokenKind::Number;
  // White space and comments would also land here, so they must be filtered out first, as
  // sql_tokens does.
  default:
    return SqlTokenKind::Symbol;
  }
}

} // namespace

std::vector<Lexeme> sql_lex(std::string_view text, SqlDialect dialect) {
  return Lexer(text, dialect).run();
}

std::vector<Lexeme> sql_code_lexemes(std::string_view text, SqlDialect dialect) {
  std::vector<Lexeme> code = sql_lex(text, dialect);
  std::erase_if(code, [](const Lexeme& lexeme) { return !is_token(lexeme.kind); });
  return code;
}

bool sql_has_token(std::string_view text, SqlDialect dialect) {
  const auto lexemes = Lexer(text, dialect).run(true);
  // The run stops once a token is last, so checking the last lexeme is enough.
  return !lexemes.empty() && is_token(lexemes.back().kind);
}

std::vector<SqlToken> sql_tokens(std::string_view text, SqlDialect dialect) {
  std::vector<SqlToken> tokens;
  for (auto& lexeme : sql_code_lexemes(text, dialect)) {
    tokens.push_back({token_kind(lexeme.kind), std::move(lexeme.text)});
  }
  return tokens;
}

// The word to match must be given in upper case; a quoted identifier never matches, whatever its
// content.
bool is_word(const Lexeme& lexeme, std::string_view upper) {
  return lexeme.kind == LexKind::Word && lexeme.text == upper;
}

bool is_symbol(const Lexeme& lexeme, char symbol) {
  return lexeme.kind == LexKind::Symbol && lexeme.text.size() == 1 && lexeme.text[0] == symbol;
}

std::vector<TextRange> top_level_pieces(std::string_view text, SqlDialect dialect) {
  return top_level_pieces(sql_code_lexemes(text, dialect));
}

// Expects lexemes without white space and comments, or a stretch of only those would count as a
// piece. For a;(b;c); the pieces are a and (b;c).
std::vector<TextRange> top_level_pieces(const std::vector<Lexeme>& code) {
  std::vector<TextRange> pieces;
  long depth = 0;
  std::size_t first = 0;
  const auto close_piece = [&](std::size_t last) {
    // Skips empty stretches such as ;; and keeps last - 1 from wrapping at zero.
    if (last > first)
      pieces.push_back({code[first].begin, code[last - 1].end});
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (is_symbol(code[i], '('))
      ++depth;
    if (is_symbol(code[i], ')'))
      --depth;
    // A stray closing bracket takes the depth below zero, and semicolons must still split there;
    // an unclosed opening one keeps the rest together.
    if (depth <= 0 && is_symbol(code[i], ';')) {
      close_piece(i);
      first = i + 1;
    }
  }
  close_piece(code.size());
  return pieces;
}

} // namespace lanternix::engines
