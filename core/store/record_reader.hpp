// Reading plain records out of JSON objects, with one set of failure texts for every record:
// "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}". A caller that answers a request with such a failure wraps it
// with `invalid_data`.
//
// A `FieldReader` is walked field by field in the record's own order; each read fills its target
// or, when the key is missing, leaves the target's default in place. The first failure is kept
// and every later read does nothing, so a record names the first bad field in its order.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

template <typename T> using Decoded = std::expected<T, std::string>;

// How a failure text names a JSON value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_kind_text(const boost::json::value& value);

// The first key that appears twice at the top level of a JSON object text. None when every key
// is unique, the text is not an object or is not JSON at all.
std::optional<std::string> duplicate_top_level_key(std::string_view text);

class FieldReader {
public:
  // Fails with "invalid type: {}, expected {label}" (label such as "struct Prefs") when the value
  // is not an object. The reader refers to the value, which must outlive it.
  static Decoded<FieldReader> open(const boost::json::value& value, std::string_view label);

  // A text; a missing key leaves `out` alone.
  void text(std::string_view key, std::string& out);
  // A text that must be there: "missing field `{}`" otherwise.
  void required_text(std::string_view key, std::string& out);
  // A text, or null for none; a missing key leaves `out` alone.
  void text_or_null(std::string_view key, std::optional<std::string>& out);
  void boolean(std::string_view key, bool& out);
  // Non-negative integers within the type's range; fractions and negatives fail.
  void unsigned_int(std::string_view key, std::uint16_t& out);
  void unsigned_int(std::string_view key, std::uint64_t& out);
  // Any JSON value, kept as it stands (null included).
  void any(std::string_view key, boost::json::value& out);
  // A nested record: `read` walks the member's object with a reader of its own.
  void record(std::string_view key, std::string_view label,
              const std::function<void(FieldReader&)>& read);

  // Success, or the first failure in reading order.
  Decoded<void> result() const;

private:
  explicit FieldReader(const boost::json::object& object) : object_(&object) {}
  // The member to read, or null when it is missing or a failure was already kept.
  const boost::json::value* member(std::string_view key) const;
  void fail(std::string text);
  void read_unsigned(std::string_view key, std::uint64_t max, std::string_view type,
                     const std::function<void(std::uint64_t)>& store);

  const boost::json::object* object_;
  std::optional<std::string> failure_;
};

} // namespace lanternix::core
