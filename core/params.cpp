#include "core/params.hpp"

#include <optional>
#include <string>

namespace lanternix::core {

namespace json = boost::json;

namespace {

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The first value or member name that holds U+0000, as the top-level name it sits under.
std::optional<std::string> nul_text_under(const json::value& value, std::string_view under) {
  if (const json::string* text = value.if_string()) {
    return holds_nul(*text) ? std::optional<std::string>(under) : std::nullopt;
  }
  if (const json::array* list = value.if_array()) {
    for (const json::value& item : *list) {
      if (auto found = nul_text_under(item, under)) {
        return found;
      }
    }
  }
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object) {
      const std::string_view name = under.empty() ? std::string_view(member.key()) : under;
      if (holds_nul(member.key())) {
        return std::string(name);
      }
      if (auto found = nul_text_under(member.value(), name)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

} // namespace

Rpc<void> refuse_nul_texts(const json::value& params) {
  const auto found = nul_text_under(params, "");
  if (!found) {
    return {};
  }
  std::string shown; // the name itself may hold the NUL
  for (const char c : *found) {
    shown += c == '\0' ? std::string("\\u0000") : std::string(1, c);
  }
  return std::unexpected(bilingual_error("bad_request", "参数 {} 里有 NUL 字符（U+0000），不能使用",
                                         "The parameter {} holds a NUL character (U+0000), which "
                                         "can't be used",
                                         {shown}));
}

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
