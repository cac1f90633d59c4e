#include "engines/mongo/relaxed.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engines/number_text.hpp"
#include "engines/sql/chars.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace lanternix::engines {

bool RelaxedObject::operator==(const RelaxedObject&) const = default;
bool RelaxedCall::operator==(const RelaxedCall&) const = default;

namespace {

constexpr char32_t line_feed = U'\n';

bool is_ident_char(char32_t c) {
  return c == U'$' || c == U'_' || is_alphabetic(c) || is_numeric(c);
}

bool is_hex_digit(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

int hex_digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') {
    return static_cast<int>(c - U'0');
  }
  if (c >= U'a' && c <= U'f') {
    return static_cast<int>(c - U'a') + 10;
  }
  return static_cast<int>(c - U'A') + 10;
}

// An optional "+", then one or more hex digits whose value fits `bits`.
std::optional<std::uint32_t> read_hex(const std::vector<char32_t>& digits, unsigned bits) {
  std::size_t i = 0;
  if (i < digits.size() && digits[i] == U'+') {
    ++i;
  }
  if (i == digits.size()) {
    return std::nullopt;
  }
  const std::uint64_t limit = (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (; i < digits.size(); ++i) {
    if (!is_hex_digit(digits[i])) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(hex_digit_value(digits[i]));
    if (value > limit) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool is_scalar(std::uint32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

std::string code_point_text(char32_t c) {
  return utf8_of(c);
}

struct Reader {
  RelaxedReader& r;

  EngineResult<RelaxedValue> value();
  EngineResult<RelaxedValue> string_value();
  EngineResult<std::string> string_text();
  EngineResult<void> escape(std::string& out);
  EngineResult<RelaxedValue> number();
  EngineResult<RelaxedValue> regex();
  EngineResult<RelaxedValue> array();
  EngineResult<RelaxedValue> object();
  EngineResult<std::string> key();
  EngineResult<RelaxedValue> word();
  EngineResult<std::vector<RelaxedValue>> elements(char32_t close);
  EngineResult<void> enter();
};

EngineResult<void> Reader::enter() {
  if (r.depth >= max_relaxed_depth) {
    return std::unexpected(
        r.error("nesting deeper than " + std::to_string(max_relaxed_depth) + " levels"));
  }
  ++r.depth;
  return {};
}

EngineResult<RelaxedValue> Reader::value() {
  skip_blanks(r);
  if (r.at_end()) {
    return std::unexpected(r.error("expected a value but the input ended"));
  }
  const char32_t c = r.peek();
  if (c == U'"' || c == U'\'' || c == U'`') {
    return string_value();
  }
  if (c == U'/') {
    return regex();
  }
  if (c == U'[') {
    return array();
  }
  if (c == U'{') {
    return object();
  }
  if (is_ascii_digit(c) || c == U'+' || c == U'-' || c == U'.') {
    return number();
  }
  return word();
}

EngineResult<RelaxedValue> Reader::string_value() {
  auto text = string_text();
  if (!text) {
    return std::unexpected(text.error());
  }
  return RelaxedValue{std::move(*text)};
}

EngineResult<std::string> Reader::string_text() {
  const char32_t quote = r.peek();
  ++r.pos;
  std::string out;
  if (quote == U'"' && r.peek() == U'"' && r.peek(1) == U'"') {
    r.pos += 2;
    while (!r.at_end()) {
      if (r.peek() == U'"' && r.peek(1) == U'"' && r.peek(2) == U'"') {
        r.pos += 3;
        return out;
      }
      out += code_point_text(r.peek());
      ++r.pos;
    }
    return std::unexpected(r.error("unterminated \"\"\" string"));
  }
  while (!r.at_end()) {
    const char32_t c = r.peek();
    ++r.pos;
    if (c == quote) {
      return out;
    }
    if (c == U'\\') {
      if (r.at_end()) {
        break;
      }
      if (auto escaped = escape(out); !escaped) {
        return std::unexpected(escaped.error());
      }
      continue;
    }
    out += code_point_text(c);
  }
  return std::unexpected(r.error("unterminated string"));
}

EngineResult<void> Reader::escape(std::string& out) {
  const char32_t c = r.peek();
  ++r.pos;
  switch (c) {
  case line_feed:
    return {};
  case U'0':
    out += '\0';
    return {};
  case U'b':
    out += '\b';
    return {};
  case U'f':
    out += '\f';
    return {};
  case U'n':
    out += '\n';
    return {};
  case U'r':
    out += '\r';
    return {};
  case U't':
    out += '\t';
    return {};
  case U'v':
    out += '\v';
    return {};
  default:
    break;
  }
  if (c == U'x') {
    std::vector<char32_t> digits;
    for (int i = 0; i < 2 && !r.at_end(); ++i, ++r.pos) {
      digits.push_back(r.peek());
    }
    auto byte = read_hex(digits, 8);
    if (!byte) {
      return std::unexpected(r.error("bad \\x escape"));
    }
    out += code_point_text(*byte);
    return {};
  }
  if (c != U'u') {
    out += code_point_text(c);
    return {};
  }
  auto read_four = [this]() {
    std::vector<char32_t> digits;
    for (int i = 0; i < 4 && !r.at_end(); ++i, ++r.pos) {
      digits.push_back(r.peek());
    }
    return read_hex(digits, 32);
  };
  std::optional<std::uint32_t> value;
  if (r.peek() == U'{') {
    ++r.pos;
    std::vector<char32_t> digits;
    while (!r.at_end() && r.peek() != U'}') {
      digits.push_back(r.peek());
      ++r.pos;
    }
    if (!r.at_end()) {
      ++r.pos;
    }
    value = read_hex(digits, 32);
  } else {
    value = read_four();
  }
  if (!value) {
    return std::unexpected(r.error("bad \\u escape"));
  }
  std::uint32_t point = *value;
  if (point >= 0xD800 && point <= 0xDBFF && r.peek() == U'\\' && r.peek(1) == U'u' &&
      r.pos + 6 <= r.text.size()) {
    std::vector<char32_t> digits(r.text.begin() + static_cast<std::ptrdiff_t>(r.pos + 2),
                                 r.text.begin() + static_cast<std::ptrdiff_t>(r.pos + 6));
    auto low = read_hex(digits, 32);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) * 1024) + (*low - 0xDC00);
      r.pos += 6;
    }
  }
  out += code_point_text(is_scalar(point) ? static_cast<char32_t>(point) : U'\uFFFD');
  return {};
}

// The decimal power of the leading digit of a decimal text, enough to tell an overflow from an
// underflow.
std::int64_t magnitude(std::string_view text) {
  std::int64_t integer_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  bool seen_point = false;
  bool seen_nonzero = false;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      if (!seen_point) {
        if (seen_nonzero || c != '0') {
          ++integer_digits;
        }
      } else if (!seen_nonzero && integer_digits == 0 && c == '0') {
        ++leading_fraction_zeros;
      }
      seen_nonzero = seen_nonzero || c != '0';
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {
    exponent = parse_i64_text(text.substr(i + 1)).value_or(0);
  }
  return (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
}

// Digits with an optional point and fraction ("5." and ".5" too), an optional exponent.
std::optional<double> read_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
    ++i;
    ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      ++i;
    }
    if (i == start) {
      return std::nullopt;
    }
  }
  if (i != body.size()) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

EngineResult<RelaxedValue> Reader::number() {
  const std::size_t start = r.pos;
  bool negative = false;
  if (r.peek() == U'+' || r.peek() == U'-') {
    negative = r.peek() == U'-';
    ++r.pos;
  }
  if (r.peek() == U'0' && (r.peek(1) == U'x' || r.peek(1) == U'X')) {
    r.pos += 2;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool overflow = false;
    while (is_hex_digit(r.peek())) {
      value = value * 16 + static_cast<std::uint64_t>(hex_digit_value(r.peek()));
      overflow =
          overflow || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      ++digits;
      ++r.pos;
    }
    if (digits == 0 || overflow) {
      return std::unexpected(parse_error("bad hex number"));
    }
    const auto signed_value = static_cast<std::int64_t>(value);
    return RelaxedValue{negative ? -signed_value : signed_value};
  }
  if (r.peek() == U'I') {
    auto name = read_identifier(r);
    if (name && *name == "Infinity") {
      const double inf = std::numeric_limits<double>::infinity();
      return RelaxedValue{negative ? -inf : inf};
    }
    return std::unexpected(r.error("bad number"));
  }
  bool is_float = false;
  while (!r.at_end()) {
    const char32_t c = r.peek();
    if (is_ascii_digit(c) || c == U'_') {
      ++r.pos;
    } else if (c == U'.') {
      is_float = true;
      ++r.pos;
    } else if (c == U'e' || c == U'E') {
      is_float = true;
      ++r.pos;
      if (r.peek() == U'+' || r.peek() == U'-') {
        ++r.pos;
      }
    } else {
      break;
    }
  }
  std::string text;
  for (std::size_t i = start; i < r.pos; ++i) {
    if (r.text[i] != U'_') {
      text += static_cast<char>(r.text[i]);
    }
  }
  if (!is_float) {
    if (auto n = parse_i64_text(text)) {
      return RelaxedValue{*n};
    }
  }
  if (auto x = read_float(text)) {
    return RelaxedValue{*x};
  }
  r.pos = start;
  return std::unexpected(r.error("bad number " + text));
}

EngineResult<RelaxedValue> Reader::regex() {
  ++r.pos;
  std::string pattern;
  bool in_class = false;
  while (true) {
    if (r.at_end()) {
      return std::unexpected(r.error("unterminated regex"));
    }
    const char32_t c = r.peek();
    ++r.pos;
    if (c == line_feed) {
      return std::unexpected(r.error("unterminated regex"));
    }
    if (c == U'\\') {
      if (r.at_end()) {
        return std::unexpected(r.error("unterminated regex"));
      }
      pattern += '\\';
      pattern += code_point_text(r.peek());
      ++r.pos;
      continue;
    }
    if (c == U'/' && !in_class) {
      break;
    }
    if (c == U'[') {
      in_class = true;
    } else if (c == U']') {
      in_class = false;
    }
    pattern += code_point_text(c);
  }
  std::string flags;
  while ((r.peek() >= U'a' && r.peek() <= U'z') || (r.peek() >= U'A' && r.peek() <= U'Z')) {
    flags += static_cast<char>(r.peek());
    ++r.pos;
  }
  return RelaxedValue{RelaxedRegex{std::move(pattern), std::move(flags)}};
}

EngineResult<std::vector<RelaxedValue>> Reader::elements(char32_t close) {
  if (auto entered = enter(); !entered) {
    return std::unexpected(entered.error());
  }
  ++r.pos;
  std::vector<RelaxedValue> items;
  while (true) {
    skip_blanks(r);
    if (r.peek() == close && !r.at_end()) {
      ++r.pos;
      break;
    }
    auto item = value();
    if (!item) {
      return std::unexpected(item.error());
    }
    items.push_back(std::move(*item));
    skip_blanks(r);
    if (r.peek() == U',' && !r.at_end()) {
      ++r.pos;
      continue;
    }
    if (auto closed = expect_char(r, close); !closed) {
      return std::unexpected(closed.error());
    }
    break;
  }
  --r.depth;
  return items;
}

EngineResult<RelaxedValue> Reader::array() {
  auto items = elements(U']');
  if (!items) {
    return std::unexpected(items.error());
  }
  return RelaxedValue{std::move(*items)};
}

EngineResult<std::string> Reader::key() {
  const char32_t c = r.peek();
  if (c == U'"' || c == U'\'' || c == U'`') {
    return string_text();
  }
  if (c == U'-' || is_ascii_digit(c)) {
    auto n = number();
    if (!n) {
      return std::unexpected(n.error());
    }
    if (const auto* i = n->get<std::int64_t>()) {
      return std::to_string(*i);
    }
    return plain_double_text(*n->get<double>());
  }
  std::string out;
  while (!r.at_end() && (is_ident_char(r.peek()) || r.peek() == U'.')) {
    out += code_point_text(r.peek());
    ++r.pos;
  }
  if (out.empty()) {
    return std::unexpected(r.error("expected a key but found '" + code_point_text(c) + "'"));
  }
  return out;
}

EngineResult<RelaxedValue> Reader::object() {
  if (auto entered = enter(); !entered) {
    return std::unexpected(entered.error());
  }
  ++r.pos;
  RelaxedObject object;
  while (true) {
    skip_blanks(r);
    if (r.at_end()) {
      return std::unexpected(r.error("expected a key"));
    }
    if (r.peek() == U'}') {
      ++r.pos;
      break;
    }
    auto name = key();
    if (!name) {
      return std::unexpected(name.error());
    }
    if (auto colon = expect_char(r, U':'); !colon) {
      return std::unexpected(colon.error());
    }
    auto item = value();
    if (!item) {
      return std::unexpected(item.error());
    }
    object.entries.emplace_back(std::move(*name), std::move(*item));
    skip_blanks(r);
    if (r.peek() == U',' && !r.at_end()) {
      ++r.pos;
      continue;
    }
    if (auto closed = expect_char(r, U'}'); !closed) {
      return std::unexpected(closed.error());
    }
    break;
  }
  --r.depth;
  return RelaxedValue{std::move(object)};
}

EngineResult<RelaxedValue> Reader::word() {
  auto name = read_identifier(r);
  if (!name) {
    return std::unexpected(r.error("unexpected character '" + code_point_text(r.peek()) + "'"));
  }
  if (*name == "new") {
    name = read_identifier(r);
    if (!name) {
      return std::unexpected(r.error("expected a constructor after 'new'"));
    }
  }
  if (*name == "NaN") {
    return RelaxedValue{std::numeric_limits<double>::quiet_NaN()};
  }
  if (*name == "Infinity") {
    return RelaxedValue{std::numeric_limits<double>::infinity()};
  }
  if (*name == "true" || *name == "false") {
    return RelaxedValue{*name == "true"};
  }
  if (*name == "null") {
    return RelaxedValue{RelaxedNull{}};
  }
  if (*name == "undefined") {
    return RelaxedValue{RelaxedUndefined{}};
  }
  skip_blanks(r);
  if (r.peek() == U'(' && !r.at_end()) {
    auto args = elements(U')');
    if (!args) {
      return std::unexpected(args.error());
    }
    return RelaxedValue{RelaxedCall{std::move(*name), std::move(*args)}};
  }
  if (*name == "MinKey" || *name == "MaxKey") {
    return RelaxedValue{RelaxedCall{std::move(*name), {}}};
  }
  return std::unexpected(r.error("unknown identifier '" + *name + "' (quote strings)"));
}

} // namespace

RelaxedReader::RelaxedReader(std::string_view utf8) : text(decode_code_points(utf8).points) {}

EngineError RelaxedReader::error(std::string_view message) const {
  return error_at(message, pos);
}

EngineError RelaxedReader::error_at(std::string_view message, std::size_t at) const {
  at = std::min(at, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == line_feed) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return parse_error(base::format_placeholders(
      "{} at line {}, column {}", {message, std::to_string(line), std::to_string(column)}));
}

EngineResult<RelaxedValue> relaxed_parse_all(std::string_view text) {
  if (text.size() > max_relaxed_bytes) {
    return std::unexpected(
        parse_error("text larger than " + std::to_string(max_relaxed_bytes >> 20) + " MiB"));
  }
  RelaxedReader reader(text);
  auto value = parse_relaxed_value(reader);
  if (!value) {
    return value;
  }
  skip_blanks(reader);
  if (!reader.at_end()) {
    return std::unexpected(reader.error("unexpected trailing input"));
  }
  return value;
}

EngineResult<RelaxedValue> parse_relaxed_value(RelaxedReader& reader) {
  return Reader{reader}.value();
}

void skip_blanks(RelaxedReader& reader) {
  while (!reader.at_end()) {
    const char32_t c = reader.peek();
    if (is_white_space(c)) {
      ++reader.pos;
    } else if (c == U'/' && reader.peek(1) == U'*') {
      reader.pos += 2;
      while (!reader.at_end() && !(reader.peek() == U'*' && reader.peek(1) == U'/')) {
        ++reader.pos;
      }
      reader.pos = std::min(reader.pos + 2, reader.text.size());
    } else if (c == U'/' && reader.peek(1) == U'/') {
      while (!reader.at_end() && reader.peek() != line_feed) {
        ++reader.pos;
      }
    } else {
      return;
    }
  }
}

std::optional<std::string> read_identifier(RelaxedReader& reader) {
  skip_blanks(reader);
  const std::size_t start = reader.pos;
  std::string out;
  while (!reader.at_end() && is_ident_char(reader.peek())) {
    out += utf8_of(reader.peek());
    ++reader.pos;
  }
  if (out.empty() || is_ascii_digit(reader.text[start])) {
    reader.pos = start;
    return std::nullopt;
  }
  return out;
}

EngineResult<void> expect_char(RelaxedReader& reader, char32_t c) {
  skip_blanks(reader);
  if (reader.at_end()) {
    return std::unexpected(reader.error("expected '" + utf8_of(c) + "' but the input ended"));
  }
  if (reader.peek() != c) {
    return std::unexpected(
        reader.error("expected '" + utf8_of(c) + "' but found '" + utf8_of(reader.peek()) + "'"));
  }
  ++reader.pos;
  return {};
}

std::string utf8_of(char32_t c) {
  std::string out;
  base::append_utf8(out, static_cast<std::uint32_t>(c));
  return out;
}

std::string plain_double_text(double x) {
  if (std::isnan(x)) {
    return "NaN";
  }
  if (std::isinf(x)) {
    return x < 0 ? "-Infinity" : "Infinity";
  }
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  std::string text(buffer, end);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    return text;
  }
  std::string sign;
  std::string mantissa = text.substr(0, e);
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  const int exponent = std::stoi(text.substr(e + 1));
  std::string digits;
  int point = static_cast<int>(mantissa.size());
  if (auto dot = mantissa.find('.'); dot != std::string::npos) {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = mantissa;
  }
  point += exponent;
  if (point <= 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  if (point >= static_cast<int>(digits.size())) {
    return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  }
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
         digits.substr(static_cast<std::size_t>(point));
}

} // namespace lanternix::engines
