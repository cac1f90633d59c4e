/*
 * Builds a table of fields, then fills C++ variables from a JSON object in one pass. Each builder
 * method appends a key and a closure that captures the caller's variable by reference; no value is
 * looked at until read runs the closures. The captured variables, and the text behind the keys and
 * the label, which are held as views, must therefore outlive the table. Builder calls can be
 * chained, and their order decides which missing field is reported first.
 */
#include "core/workspaces/fields.hpp"

#include <limits>
#include <set>

namespace lanternix::core {

namespace json = boost::json;

std::string invalid_type_text(const json::value& value, std::string_view expected) {
  return "invalid type: " + json_kind_text(value) + ", expected " + std::string(expected);
}

// Boost.JSON keeps a whole number as int64 or uint64, so both kinds are accepted; a double takes
// the wrong-type branch even when it is whole, such as 1.0. With bounds 0 and 65535, 70000 passes
// the kind test and then fails the range test.
Decoded<std::int64_t> integer_in(const json::value& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  std::int64_t number = 0;
  if (value.is_int64()) {
    number = value.get_int64();
  } else if (value.is_uint64()) {
    // Compared before the cast, because 9223372036854775808 would turn negative as an int64 and be
    // judged by the wrong number. The cast of max relies on max not being negative.
    if (value.get_uint64() > static_cast<std::uint64_t>(max)) {
      return std::unexpected("invalid value: " + json_kind_text(value) + ", expected " +
                             std::string(expected));
    }
    number = static_cast<std::int64_t>(value.get_uint64());
  } else {
    return std::unexpected(invalid_type_text(value, expected));
  }
  if (number < min || number > max) {
    return std::unexpected("invalid value: " + json_kind_text(value) + ", expected " +
                           std::string(expected));
  }
  return number;
}

RecordFields& RecordFields::field(std::string_view key, bool required, ValueRead read) {
  fields_.push_back(Field{key, required, std::move(read)});
  return *this;
}

RecordFields& RecordFields::text(std::string_view key, std::string& out, bool required) {
  // Null is refused here like any other non-string; opt_text is the kind that accepts it.
  return field(key, required, [&out](const json::value& v) -> std::optional<std::string> {
    if (!v.is_string()) {
      return invalid_type_text(v, "a string");
    }
    out = v.get_string();
    return std::nullopt;
  });
}

// Null clears the target, while an absent key leaves it as the caller set it, because the closure
// then never runs.
RecordFields& RecordFields::opt_text(std::string_view key, std::optional<std::string>& out) {
  return field(key, false, [&out](const json::value& v) -> std::optional<std::string> {
    if (v.is_null()) {
      out.reset();
    } else if (v.is_string()) {
      out = std::string(v.get_string());
    } else {
      return invalid_type_text(v, "a string");
    }
    return std::nullopt;
  });
}

RecordFields& RecordFields::flag(std::string_view key, bool& out, bool required) {
  return field(key, required, [&out](const json::value& v) -> std::optional<std::string> {
    if (!v.is_bool()) {
      return invalid_type_text(v, "a boolean");
    }
    out = v.get_bool();
    return std::nullopt;
  });
}

RecordFields& RecordFields::port(std::string_view key, std::uint16_t& out, bool required) {
  return field(key, required, [&out](const json::value& v) -> std::optional<std::string> {
    // The bounds make the narrowing cast below lossless; 0 is accepted.
    auto number = integer_in(v, 0, 65535, "u16");
    if (!number) {
      return number.error();
    }
    out = static_cast<std::uint16_t>(*number);
    return std::nullopt;
  });
}

RecordFields& RecordFields::signed_int(std::string_view key, std::int64_t& out, bool required) {
  return field(key, required, [&out](const json::value& v) -> std::optional<std::string> {
    auto number = integer_in(v, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), "i64");
    if (!number) {
      return number.error();
    }
    out = *number;
    return std::nullopt;
  });
}

RecordFields& RecordFields::opt_signed_int(std::string_view key, std::optional<std::int64_t>& out) {
  return field(key, false, [&out](const json::value& v) -> std::optional<std::string> {
    // Handled before integer_in, which would report null as a wrong type.
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    auto number = integer_in(v, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), "i64");
    if (!number) {
      return number.error();
    }
    out = *number;
    return std::nullopt;
  });
}

RecordFields& RecordFields::unsigned_int(std::string_view key, std::uint64_t& out, bool required) {
  return field(key, required, [&out](const json::value& v) -> std::optional<std::string> {
    // The Boost.JSON parser stores 5 as int64 and 9223372036854775808 as uint64, so both kinds
    // have to be read. A negative integer such as -1 is an invalid value, whereas 1.5 is an
    // invalid type.
    if (v.is_uint64()) {
      out = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
      out = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_int64()) {
      return "invalid value: " + json_kind_text(v) + ", expected u64";
    } else {
      return invalid_type_text(v, "u64");
    }
    return std::nullopt;
  });
}

RecordFields& RecordFields::any(std::string_view key, json::value& out) {
  return field(key, false, [&out](const json::value& v) -> std::optional<std::string> {
    out = v;
    return std::nullopt;
  });
}

// Const concerns the table only: the closures still write to the caller's variables. Targets read
// before a failure keep their new values, so a caller should use the record only on success.
Decoded<void> RecordFields::read(const json::value& value) const {
  if (!value.is_object()) {
    return std::unexpected(invalid_type_text(value, label_));
  }
  std::set<std::string_view> seen;
  for (const auto& member : value.get_object()) {
    std::string_view key = member.key();
    for (const Field& field : fields_) {
      if (field.key != key) {
        continue;
      }
      if (auto failure = field.read(member.value())) {
        return std::unexpected(std::move(*failure));
      }
      seen.insert(field.key);
      // The first table entry with a matching key takes the value; a later entry with the same key
      // would not be run.
      break;
    }
  }
  for (const Field& field : fields_) {
    if (field.required && !seen.contains(field.key)) {
      return std::unexpected("missing field `" + std::string(field.key) + "`");
    }
  }
  return {};
}

} // namespace lanternix::core
