/*
 * Builds reply values of each kind and reads them back as text, integers, bytes or engine errors.
 * The integer reader falls back on the text reader, which in turn formats doubles in fixed
 * notation. Database numbers go through one strict decimal parser, with the default applied before
 * it. The functions share no state and report a value they cannot read through an empty optional
 * or an error result.
 */
#include "engines/redis/resp_reply.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "engines/number_text.hpp"
#include "engines/utf8.hpp"

#include <charconv>
#include <cmath>

namespace lanternix::engines {

RespReply resp_simple(std::string text) {
  return RespReply{.kind = RespKind::Simple, .text = std::move(text)};
}

RespReply resp_error(std::string text) {
  return RespReply{.kind = RespKind::Error, .text = std::move(text)};
}

RespReply resp_integer(std::int64_t value) {
  return RespReply{.kind = RespKind::Integer, .integer = value};
}

RespReply resp_bulk(std::string bytes) {
  return RespReply{.kind = RespKind::Bulk, .text = std::move(bytes)};
}

// A nil bulk and an empty one both have empty `text`; only the `nil` flag tells them apart.
RespReply resp_nil_bulk() {
  return RespReply{.kind = RespKind::Bulk, .nil = true};
}

RespReply resp_array(std::vector<RespReply> elements) {
  return RespReply{.kind = RespKind::Array, .elements = std::move(elements)};
}

RespReply resp_nil_array() {
  return RespReply{.kind = RespKind::Array, .nil = true};
}

RespReply resp_double(double value) {
  return RespReply{.kind = RespKind::Double, .number = value};
}

RespReply resp_boolean(bool value) {
  return RespReply{.kind = RespKind::Boolean, .boolean = value};
}

std::string double_display_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  // Fixed notation of the shortest round-trip digits: 1e300 needs 301 characters.
  char buffer[400];
  // Tiny values need more room than huge ones: 5e-324 is `0.`, 323 zeros and a 5, 326 characters.
  // `to_chars` writes no terminator, so the string is cut at `end`.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("NaN");
}

std::optional<std::string> resp_text(const RespReply& reply) {
  switch (reply.kind) {
  case RespKind::Integer:
    return std::to_string(reply.integer);
  case RespKind::Simple:
    return utf8_lossy(reply.text);
  case RespKind::Bulk:
    if (reply.nil) {
      return std::nullopt;
    }
    return utf8_lossy(reply.text);
  case RespKind::Double:
    return double_display_text(reply.number);
  default:
    return std::nullopt;
  }
}

std::optional<std::int64_t> resp_int(const RespReply& reply) {
  if (reply.kind == RespKind::Integer) {
    return reply.integer;
  }
  auto text = resp_text(reply);
  if (!text) {
    return std::nullopt;
  }
  // A bulk `42` reads as 42, and a Double 3 reads as 3 through its display text.
  return parse_i64_text(base::trim(*text));
}

std::optional<std::string> value_as_string(const RespReply& reply) {
  if (reply.kind == RespKind::Simple || (reply.kind == RespKind::Bulk && !reply.nil)) {
    // Returns the bytes unchanged, where `resp_text` would replace ill-formed UTF-8 and damage
    // binary values.
    return reply.text;
  }
  return std::nullopt;
}

bool has_withscores(const RespArgs& args) {
  for (const auto& arg : args) {
    if (base::ascii_upper(arg) == "WITHSCORES") {
      return true;
    }
  }
  return false;
}

std::optional<EngineError> redis_reply_error(const RespReply& reply) {
  if (reply.kind != RespKind::Error) {
    return std::nullopt;
  }
  const std::string& text = reply.text;
  // The shortest prefix tested below has six bytes, so no text this short could match one.
  if (text.size() <= 5) {
    return query_error(text);
  }
  if (text.starts_with("NOPERM") || text.starts_with("NOAUTH")) {
    return auth_error(text);
  }
  if (text.starts_with("READONLY")) {
    return read_only_error(text);
  }
  return query_error(text);
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  text = base::trim(text);
  // `from_chars` does not accept a leading plus. Only one is removed, so `++5` fails the digit
  // check.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // `from_chars` alone would stop at the first other character and read `12a` as 12.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 4294967295 is accepted; 4294967296 is out of range and gives nothing instead of wrapping to 0.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

EngineResult<std::uint32_t> parse_db_index(std::string_view text, std::uint32_t default_db) {
  // Blank text must be caught first, since `parse_u32_text` returns nothing for it, just as for a
  // malformed number.
  if (base::trim(text).empty()) {
    return default_db;
  }
  if (auto index = parse_u32_text(text)) {
    return *index;
  }
  return std::unexpected(query_error("invalid redis db " + std::string(text)));
}

} // namespace lanternix::engines
