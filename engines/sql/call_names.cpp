/*
 * Reassembles names, operators and bracket pairs from lexemes, using their positions in the source
 * to tell what touches. `read_name` loops over `written_part`, which reads one word or quoted
 * identifier and says where the next lexeme is; on PostgreSQL that step also resolves U& escapes
 * and a UESCAPE clause. Lexemes and `text` must belong together, because words are cut from `text`
 * by their offsets. A name that cannot be decoded is still returned, marked `unreadable`, so
 * callers must check that flag before relying on its parts.
 */
#include "engines/sql/call_names.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <cstdint>

namespace lanternix::engines {
namespace {

bool adjacent(const Lexeme& before, const Lexeme& after) {
  return before.end == after.begin;
}

bool name_lexeme(const Lexeme& lexeme) {
  return lexeme.kind == LexKind::Word || lexeme.kind == LexKind::QuotedIdent;
}

// No digits give 0 rather than none. Callers here pass at most six digits, which fit in 24 bits,
// so the value cannot overflow.
std::optional<unsigned> hex_value(std::string_view digits) {
  unsigned value = 0;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The escape character a UESCAPE after `code[at]` names: '\\' without one; none for a clause
// the server refuses (not one character, or one of hexadecimal digits, +, quotes, space).
std::optional<char> unicode_escape_after(const std::vector<Lexeme>& code, std::size_t at,
                                         std::size_t& next) {
  // `next` is set before the clause is checked, so after a refused clause it points at the UESCAPE
  // word itself. Only an accepted clause moves it past both the word and its string.
  next = at + 1;
  if (next >= code.size() || !is_word(code[next], "UESCAPE")) {
    return '\\';
  }
  // The size is in bytes, so a single character outside ASCII is refused as well.
  if (next + 1 >= code.size() || code[next + 1].kind != LexKind::String ||
      code[next + 1].text.size() != 1) {
    return std::nullopt;
  }
  const char escape = code[next + 1].text.front();
  if (hex_value(std::string_view(&escape, 1)) || escape == '+' || escape == '\'' || escape == '"' ||
      escape == ' ' || escape == '\t' || escape == '\n' || escape == '\r') {
    return std::nullopt;
  }
  next += 2;
  return escape;
}

// One name lexeme as written: a quoted identifier (a U&"..." one decoded on PostgreSQL) is one
// part, a word may hold several joined by full stops. `next` is the lexeme after it.
struct WrittenPart {
  std::string text;
  bool quoted = false;
  std::string qualifier; // "schema." written in the same word before a U& part
};

WrittenPart written_part(std::string_view text, const std::vector<Lexeme>& code, std::size_t at,
                         bool is_postgres, std::size_t& next, bool& unreadable) {
  const Lexeme& lexeme = code[at];
  next = at + 1;
  if (lexeme.kind == LexKind::QuotedIdent) {
    return {lexeme.text, true};
  }
  const std::string_view written = text.substr(lexeme.begin, lexeme.end - lexeme.begin);
  if (!is_postgres) {
    return {std::string(written), false};
  }
  // U& may follow a qualifier the lexer kept in the same word: calls.U&"...".
  const std::size_t last_dot = written.rfind('.');
  const std::string_view last =
      last_dot == std::string_view::npos ? written : written.substr(last_dot + 1);
  // All three lexemes must touch: `U & "x"` with spaces is an expression using the & operator, not
  // an escaped identifier.
  const bool unicode = base::ascii_iequals(last, "U") && at + 2 < code.size() &&
                       is_symbol(code[at + 1], '&') && adjacent(lexeme, code[at + 1]) &&
                       code[at + 2].kind == LexKind::QuotedIdent &&
                       adjacent(code[at + 1], code[at + 2]);
  if (!unicode) {
    return {base::ascii_lower(written), false};
  }
  const auto escape = unicode_escape_after(code, at + 2, next);
  auto decoded = escape ? decode_unicode_escapes(code[at + 2].text, *escape) : std::nullopt;
  // The flag belongs to the whole name, so a later readable part must not clear it.
  unreadable = unreadable || !decoded;
  // The full stop stays on the qualifier: `calls.U&"x"` gives `calls.`, which lets `read_name`
  // split it at its full stops like any word.
  const std::string qualifier = last_dot == std::string_view::npos
                                    ? std::string()
                                    : base::ascii_lower(written.substr(0, last_dot + 1));
  return {decoded.value_or(""), true, qualifier};
}

} // namespace

std::optional<std::string> decode_unicode_escapes(std::string_view body, char escape) {
  std::string out;
  std::uint32_t high = 0; // a surrogate waiting for its pair, 0 for none
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != escape) {
      if (high != 0) {
        return std::nullopt;
      }
      out += body[i++];
      continue;
    }
    // A doubled escape must be tested before the digits, or the second one would be read as a bad
    // hexadecimal digit.
    if (i + 1 < body.size() && body[i + 1] == escape) {
      if (high != 0) {
        return std::nullopt;
      }
      out += escape;
      i += 2;
      continue;
    }
    // With a backslash as escape, `\0041` is A, and `\+01F600` names a code point beyond four
    // digits.
    const bool wide = i + 1 < body.size() && body[i + 1] == '+';
    const std::size_t digits = wide ? 6 : 4;
    const std::size_t from = i + (wide ? 2 : 1);
    if (from + digits > body.size()) {
      return std::nullopt;
    }
    const auto code = hex_value(body.substr(from, digits));
    if (!code || *code == 0 || *code > 0x10FFFF) {
      return std::nullopt;
    }
    i = from + digits;
    if (*code >= 0xD800 && *code <= 0xDBFF) {
      if (high != 0) {
        return std::nullopt;
      }
      high = *code;
      continue;
    }
    if (*code >= 0xDC00 && *code <= 0xDFFF) {
      if (high == 0) {
        return std::nullopt;
      }
      // D83D then DE00: 3D shifted left by 10 is F400, plus 200 is F600, plus 10000 gives 1F600,
      // all in hexadecimal.
      base::append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (*code - 0xDC00));
      high = 0;
      continue;
    }
    if (high != 0) {
      return std::nullopt;
    }
    base::append_utf8(out, *code);
  }
  // A high surrogate at the very end never met its pair.
  if (high != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<SqlName> read_name(std::string_view text, const std::vector<Lexeme>& code,
                                 std::size_t at, bool is_postgres) {
  if (at >= code.size() || !name_lexeme(code[at])) {
    return std::nullopt;
  }
  SqlName name;
  std::size_t i = at;
  for (;;) {
    std::size_t next = i + 1;
    const WrittenPart part = written_part(text, code, i, is_postgres, next, name.unreadable);
    // Only unquoted text is split at full stops: `a.b` gives two parts, while `"a.b"` stays one
    // because the stop belongs to the name.
    const std::string dotted = part.quoted ? part.qualifier : part.text;
    std::size_t from = 0;
    for (std::size_t dot = 0; (dot = dotted.find('.', from)) != std::string::npos; from = dot + 1) {
      name.parts.push_back(dotted.substr(from, dot - from));
    }
    if (part.quoted) {
      name.parts.push_back(part.text);
    } else if (from < dotted.size()) {
      name.parts.push_back(dotted.substr(from));
    } else if (next < code.size() && name_lexeme(code[next]) &&
               code[next - 1].end == code[next].begin) {
      // A word that ends in its full stop ("schema.") qualifies the name right after it.
      i = next;
      continue;
    } else {
      // Nothing touches the final full stop, so the name ends in an empty part that keeps the
      // qualifier from passing for the name itself.
      name.parts.push_back(std::string());
    }
    // Touching is not required around a separate full stop, so `"a" . "b"` is read as one name.
    if (next + 1 < code.size() && is_symbol(code[next], '.') && name_lexeme(code[next + 1])) {
      i = next + 1;
      continue;
    }
    name.next = next;
    return name;
  }
}

std::optional<OperatorRun> pg_operator_run(const std::vector<Lexeme>& code, std::size_t at) {
  auto operator_symbol = [&code](std::size_t i) {
    return code[i].kind == LexKind::Symbol &&
           std::string_view("+-*/<>=~!@#%^&|`?").find(code[i].text.front()) !=
               std::string_view::npos;
  };
  if (at >= code.size() || !operator_symbol(at)) {
    return std::nullopt;
  }
  // Touching decides where the run ends: `->>` is joined into one operator, while `- -` yields the
  // first minus and leaves `next` at the second.
  OperatorRun run{code[at].text, at + 1};
  for (; run.next < code.size() && operator_symbol(run.next) &&
         adjacent(code[run.next - 1], code[run.next]);
       ++run.next) {
    run.text += code[run.next].text;
  }
  return run;
}

std::optional<std::size_t> closing_bracket(const std::vector<Lexeme>& code, std::size_t open) {
  // `code[open]` must be an opening bracket; any lexeme that is no bracket leaves the level at 0
  // and is returned as its own close. In `((a))` the level goes 1, 2, 2, 1, 0, so the last bracket
  // answers. None means the text ended first.
  long level = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    level += is_symbol(code[i], '(') ? 1 : is_symbol(code[i], ')') ? -1 : 0;
    if (level == 0) {
      return i;
    }
  }
  return std::nullopt;
}

} // namespace lanternix::engines
