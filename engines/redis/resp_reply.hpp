// One Redis reply and the small readers every Redis operation applies to it.
//
// `RespReply` holds any reply of RESP2 or RESP3 as the reader builds it (maps, sets, pushes and
// attributes arrive as flat arrays, verbatim strings as bulks, blob errors as errors). The
// accessors read a reply as text, as an integer or as bytes; `redis_reply_error` turns an error
// reply into the engine error it stands for; `parse_db_index` reads a database number the way
// every operation that selects one does.
#pragma once

#include "engines/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// Replies

enum class RespKind : std::uint8_t { Simple, Error, Integer, Bulk, Array, Double, Boolean };

struct RespReply {
  RespKind kind = RespKind::Simple;
  bool nil = false;                // a nil bulk or a nil array
  std::string text;                // Simple and Error text, Bulk bytes
  std::int64_t integer = 0;        // Integer
  double number = 0;               // Double
  bool boolean = false;            // Boolean
  std::vector<RespReply> elements; // Array

  bool operator==(const RespReply&) const = default;
};

RespReply resp_simple(std::string text);
RespReply resp_error(std::string text);
RespReply resp_integer(std::int64_t value);
RespReply resp_bulk(std::string bytes);
RespReply resp_nil_bulk();
RespReply resp_array(std::vector<RespReply> elements);
RespReply resp_nil_array();
RespReply resp_double(double value);
RespReply resp_boolean(bool value);

using RespArgs = std::vector<std::string>;

// Accessors

// An Integer's decimal text; Simple and Bulk bytes as UTF-8 (ill-formed parts as U+FFFD); a
// Double's display text; nothing for nil, Error, Array and Boolean.
std::optional<std::string> resp_text(const RespReply& reply);

// An Integer's value, else `resp_text` trimmed and read as a signed 64-bit decimal.
std::optional<std::int64_t> resp_int(const RespReply& reply);

// The bytes of a Simple or a non-nil Bulk reply.
std::optional<std::string> value_as_string(const RespReply& reply);

// True when an argument is "WITHSCORES" in either case.
bool has_withscores(const RespArgs& args);

// The shortest decimal text that reads back as the same double, never with an exponent;
// "inf", "-inf" and "NaN" for the values that are not finite.
std::string double_display_text(double value);

// Errors and database numbers

// Nothing for a reply that is not an Error. Otherwise the error with the full text: Query for
// a text of 5 bytes or fewer, Auth for NOPERM and NOAUTH, ReadOnly for READONLY, else Query.
std::optional<EngineError> redis_reply_error(const RespReply& reply);

// The trimmed text as an unsigned 32-bit decimal with an optional "+"; `default_db` for an
// empty text; Query "invalid redis db {}" otherwise.
EngineResult<std::uint32_t> parse_db_index(std::string_view text, std::uint32_t default_db);

// The same reading without a default or an error: nothing unless the whole trimmed text is
// such a number.
std::optional<std::uint32_t> parse_u32_text(std::string_view text);

} // namespace lanternix::engines
