// The one way the workspace records are read from JSON objects.
//
// A record lists its fields in table order, each with its key, whether it is required and how its
// value is read. Reading walks the object's members in their own order, skips keys the record
// does not list, stops at the first value that does not read, and only then checks the required
// keys in table order, so a failure names the first missing field of the table. Failure texts
// follow the templates every record shares: "missing field `{}`", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}" and "unknown variant `{}`, expected {}".
#pragma once

#include "core/store/record_reader.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// Reads one member's value into its target; a failure text, or none.
using ValueRead = std::function<std::optional<std::string>(const boost::json::value&)>;

class RecordFields {
public:
  explicit RecordFields(std::string_view label) : label_(label) {}

  RecordFields& field(std::string_view key, bool required, ValueRead read);

  // The usual kinds; `required` marks a key that must be present.
  RecordFields& text(std::string_view key, std::string& out, bool required = false);
  RecordFields& opt_text(std::string_view key, std::optional<std::string>& out);
  RecordFields& flag(std::string_view key, bool& out, bool required = false);
  RecordFields& port(std::string_view key, std::uint16_t& out, bool required = false);
  RecordFields& signed_int(std::string_view key, std::int64_t& out, bool required = false);
  RecordFields& opt_signed_int(std::string_view key, std::optional<std::int64_t>& out);
  RecordFields& unsigned_int(std::string_view key, std::uint64_t& out, bool required = false);
  RecordFields& any(std::string_view key, boost::json::value& out);

  // Reads every member of the value, which must be an object.
  Decoded<void> read(const boost::json::value& value) const;

private:
  struct Field {
    std::string_view key;
    bool required;
    ValueRead read;
  };
  std::string_view label_;
  std::vector<Field> fields_;
};

// "invalid type: {value}, expected {expected}".
std::string invalid_type_text(const boost::json::value& value, std::string_view expected);

// A JSON integer within [min, max]; fractions are of the wrong type, other integers out of range.
Decoded<std::int64_t> integer_in(const boost::json::value& value, std::int64_t min,
                                 std::int64_t max, std::string_view expected);

} // namespace lanternix::core
