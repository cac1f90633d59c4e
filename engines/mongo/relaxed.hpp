// The relaxed JSON reader: documents, filters and call arguments written the way people type
// them into a MongoDB shell.
//
// Unquoted keys, single and back quotes, comments, trailing commas, regular-expression
// literals, NaN, undefined and constructor calls such as ObjectId(…) are read into an untyped
// tree, `RelaxedValue`; nothing here knows BSON (engines/mongo/shell_values.hpp converts the
// tree). Positions count code points; errors carry " at line {}, column {}". The reading state is
// shared with the shell statement parser, which reads call arguments in the middle of a
// statement. Input is bounded: nesting deeper than `max_relaxed_depth` and texts larger than
// `max_relaxed_bytes` are refused, so no input can exhaust the stack or memory.
#pragma once

#include "engines/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lanternix::engines {

inline constexpr std::size_t max_relaxed_depth = 100;
inline constexpr std::size_t max_relaxed_bytes = 64u << 20;

// Values

struct RelaxedValue;

struct RelaxedNull {
  bool operator==(const RelaxedNull&) const = default;
};
struct RelaxedUndefined {
  bool operator==(const RelaxedUndefined&) const = default;
};
struct RelaxedRegex {
  std::string pattern;
  std::string flags;
  bool operator==(const RelaxedRegex&) const = default;
};
using RelaxedArray = std::vector<RelaxedValue>;
struct RelaxedObject {
  std::vector<std::pair<std::string, RelaxedValue>> entries; // input order, keys may repeat
  bool operator==(const RelaxedObject&) const;
};
struct RelaxedCall {
  std::string name;
  std::vector<RelaxedValue> args;
  bool operator==(const RelaxedCall&) const;
};

struct RelaxedValue {
  std::variant<RelaxedNull, RelaxedUndefined, bool, std::int64_t, double, std::string, RelaxedArray,
               RelaxedObject, RelaxedRegex, RelaxedCall>
      v;

  template <typename T> const T* get() const { return std::get_if<T>(&v); }
  bool operator==(const RelaxedValue&) const = default;
};

// Reading state

struct RelaxedReader {
  std::vector<char32_t> text; // the input as code points
  std::size_t pos = 0;
  std::size_t depth = 0; // open arrays, objects and calls

  explicit RelaxedReader(std::string_view utf8);

  bool at_end() const { return pos >= text.size(); }
  char32_t peek(std::size_t ahead = 0) const {
    return pos + ahead < text.size() ? text[pos + ahead] : U'\0';
  }
  // "{} at line {}, column {}" of the message at the current position (or at `at`).
  EngineError error(std::string_view message) const;
  EngineError error_at(std::string_view message, std::size_t at) const;
};

// Reading

// One value and nothing after it but blanks; "unexpected trailing input" otherwise.
EngineResult<RelaxedValue> relaxed_parse_all(std::string_view text);

// One value from the reader's position (blanks first); the position ends just after it.
EngineResult<RelaxedValue> parse_relaxed_value(RelaxedReader& reader);

// White space and comments.
void skip_blanks(RelaxedReader& reader);

// Blanks, then the longest run of identifier characters; none (position after the blanks) when
// the run is empty or starts with an ASCII digit.
std::optional<std::string> read_identifier(RelaxedReader& reader);

// Blanks, then `c`, or "expected '{}' but found '{}'" / "expected '{}' but the input ended".
EngineResult<void> expect_char(RelaxedReader& reader, char32_t c);

// Texts shared with the converter

// A code point as UTF-8.
std::string utf8_of(char32_t c);
// The shortest text that reads back as the same double, in plain notation (no exponent, no
// trailing ".0"): 1.50 gives "1.5", 1e3 gives "1000".
std::string plain_double_text(double x);

} // namespace lanternix::engines
