#include "engines/elastic/reply_read.hpp"

namespace lanternix::engines {

namespace json = boost::json;

const json::value* es_member(const json::value& value, std::string_view key) {
  return value.is_object() ? value.as_object().if_contains(key) : nullptr;
}

json::value es_member_or_null(const json::value& value, std::string_view key) {
  const auto* found = es_member(value, key);
  return found != nullptr ? *found : json::value(nullptr);
}

std::optional<std::string_view> es_text_member(const json::value& value, std::string_view key) {
  const auto* found = es_member(value, key);
  if (found == nullptr || !found->is_string()) {
    return std::nullopt;
  }
  return std::string_view(found->get_string());
}

std::optional<std::uint64_t> es_non_negative(const json::value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_uint64()) {
    return value->get_uint64();
  }
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

} // namespace lanternix::engines
