#include "core/params.hpp"

namespace lanternix::core {

namespace json = boost::json;

const json::value& param(const json::value& params, std::string_view name) {
  static const json::value null_value;
  if (const json::object* object = params.if_object()) {
    if (const json::value* found = object->if_contains(name)) {
      return *found;
    }
  }
  return null_value;
}

Rpc<std::string> param_text(const json::value& params, std::string_view name) {
  if (const json::string* text = param(params, name).if_string()) {
    return std::string(*text);
  }
  return std::unexpected(rpc_error("bad_request", "missing " + std::string(name)));
}

std::optional<std::string> param_text_opt(const json::value& params, std::string_view name) {
  if (const json::string* text = param(params, name).if_string()) {
    return std::string(*text);
  }
  return std::nullopt;
}

std::optional<std::string> param_non_empty(const json::value& params, std::string_view name) {
  auto text = param_text_opt(params, name);
  if (text && text->empty()) {
    text.reset();
  }
  return text;
}

bool param_bool(const json::value& params, std::string_view name, bool fallback) {
  if (const bool* flag = param(params, name).if_bool()) {
    return *flag;
  }
  return fallback;
}

std::uint64_t param_count(const json::value& params, std::string_view name,
                          std::uint64_t fallback) {
  const json::value& value = param(params, name);
  if (const std::uint64_t* count = value.if_uint64()) {
    return *count;
  }
  if (const std::int64_t* count = value.if_int64(); count != nullptr && *count >= 0) {
    return static_cast<std::uint64_t>(*count);
  }
  return fallback;
}

json::value param_json(const json::value& params, std::string_view name) {
  return param(params, name);
}

} // namespace lanternix::core
