// Reading the cloud's JSON answers field by field: a member of an object (none for anything
// else), a text, a signed 64-bit integer; each absent when missing or of another type.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

inline const boost::json::value* cloud_member(const boost::json::value& value,
                                              std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

inline std::optional<std::string> cloud_text(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return std::string(value->get_string());
}

inline std::optional<std::string> cloud_text(const boost::json::value& value,
                                             std::string_view key) {
  return cloud_text(cloud_member(value, key));
}

inline std::optional<std::int64_t> cloud_int64(const boost::json::value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_int64()) {
    return value->get_int64();
  }
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(
                                                       std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

} // namespace lanternix::core
