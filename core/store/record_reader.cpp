/*
 * Pulls typed values out of a JSON object one key at a time and turns the first mismatch into a
 * message. `open` checks that the value is an object and yields a reader; the reads then go
 * through `member`, which hands out nothing once a failure is held, so a caller can chain them
 * without checking in between. `fail` keeps the first message and `result` delivers it at the end.
 * Targets may be partly filled after a failure, so they are meaningful only once `result` reports
 * success.
 */
#include "core/store/record_reader.hpp"

#include "base/json_keys.hpp"
#include "base/json_text.hpp"

namespace lanternix::core {

namespace json = boost::json;

std::string json_kind_text(const json::value& value) {
  switch (value.kind()) {
  case json::kind::null:
    return "null";
  case json::kind::bool_:
    return value.get_bool() ? "boolean `true`" : "boolean `false`";
  case json::kind::int64:
  case json::kind::uint64:
    return "integer `" + base::to_json_text(value) + "`";
  case json::kind::double_:
    return "floating point `" + base::to_json_text(value) + "`";
  case json::kind::string:
    return "string " + base::to_json_text(value);
  case json::kind::array:
    return "sequence";
  case json::kind::object:
    return "map";
  }
  return "value";
}

std::optional<std::string> duplicate_top_level_key(std::string_view text) {
  return base::duplicate_json_key(text, base::KeyDepth::top);
}

Decoded<FieldReader> FieldReader::open(const json::value& value, std::string_view label) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + json_kind_text(value) + ", expected " +
                           std::string(label));
  }
  return FieldReader(value.get_object());
}

const json::value* FieldReader::member(std::string_view key) const {
  // A kept failure makes a key look missing, which is how later reads turn into no-ops. A JSON
  // null is still returned as a value, so null and missing stay distinct.
  return failure_ ? nullptr : object_->if_contains(key);
}

void FieldReader::fail(std::string text) {
  if (!failure_) {
    failure_ = std::move(text);
  }
}

namespace {

std::string invalid_type(const json::value& value, std::string_view expected) {
  return "invalid type: " + json_kind_text(value) + ", expected " + std::string(expected);
}

} // namespace

void FieldReader::text(std::string_view key, std::string& out) {
  if (const json::value* value = member(key)) {
    if (value->is_string()) {
      out = value->get_string();
    } else {
      fail(invalid_type(*value, "a string"));
    }
  }
}

void FieldReader::required_text(std::string_view key, std::string& out) {
  if (!failure_ && !object_->contains(key)) {
    fail("missing field `" + std::string(key) + "`");
  }
  // After the failure above this does nothing, since `member` returns null. A present key of the
  // wrong type is left for `text` to report.
  text(key, out);
}

void FieldReader::text_or_null(std::string_view key, std::optional<std::string>& out) {
  if (const json::value* value = member(key)) {
    if (value->is_null()) {
      out.reset();
    } else if (value->is_string()) {
      out = std::string(value->get_string());
    } else {
      fail(invalid_type(*value, "a string"));
    }
  }
}

void FieldReader::boolean(std::string_view key, bool& out) {
  if (const json::value* value = member(key)) {
    if (value->is_bool()) {
      out = value->get_bool();
    } else {
      fail(invalid_type(*value, "a boolean"));
    }
  }
}

void FieldReader::read_unsigned(std::string_view key, std::uint64_t max, std::string_view type,
                                const std::function<void(std::uint64_t)>& store) {
  const json::value* value = member(key);
  if (value == nullptr) {
    return;
  }
  // Stays empty for negatives, fractions and non-numbers. Both integer kinds are accepted because
  // the Boost.JSON parser stores what fits as int64 and turns to uint64 only beyond that, so 7466
  // arrives signed.
  std::optional<std::uint64_t> number;
  if (value->is_uint64()) {
    number = value->get_uint64();
  } else if (value->is_int64() && value->get_int64() >= 0) {
    number = static_cast<std::uint64_t>(value->get_int64());
  }
  if (number && *number <= max) {
    store(*number);
  } else if (value->is_number() && !value->is_double()) {
    // Right type, wrong value: 70000 read as u16 ends here, while 1.5 or a string gets the type
    // message below.
    fail("invalid value: " + json_kind_text(*value) + ", expected " + std::string(type));
  } else {
    fail(invalid_type(*value, type));
  }
}

void FieldReader::unsigned_int(std::string_view key, std::uint16_t& out) {
  // The bound is checked before the callback runs, so the narrowing cast cannot cut the number.
  read_unsigned(key, UINT16_MAX, "u16",
                [&](std::uint64_t number) { out = static_cast<std::uint16_t>(number); });
}

void FieldReader::unsigned_int(std::string_view key, std::uint64_t& out) {
  read_unsigned(key, UINT64_MAX, "u64", [&](std::uint64_t number) { out = number; });
}

void FieldReader::any(std::string_view key, json::value& out) {
  if (const json::value* value = member(key)) {
    out = *value;
  }
}

void FieldReader::record(std::string_view key, std::string_view label,
                         const std::function<void(FieldReader&)>& read) {
  const json::value* value = member(key);
  if (value == nullptr) {
    return;
  }
  auto nested = open(*value, label);
  if (!nested) {
    fail(nested.error());
    return;
  }
  read(*nested);
  // The nested failure moves up unchanged, without the outer key's name. Fields that `read` filled
  // before failing keep their new values.
  if (auto done = nested->result(); !done) {
    fail(done.error());
  }
}

Decoded<void> FieldReader::result() const {
  if (failure_) {
    return std::unexpected(*failure_);
  }
  return {};
}

} // namespace lanternix::core
