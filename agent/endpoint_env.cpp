/*
 * Builds the environment list from a JSON record and a key. Missing or non-string record fields
 * read as empty text, so a malformed record yields empty values rather than an exception. The base
 * address is settled first, because the key's variable and its value are both chosen from it.
 */
#include "agent/endpoint_env.hpp"

#include "base/text.hpp"
#include "base/web_address.hpp"

namespace lanternix::agent {

namespace json = boost::json;

namespace {

std::string text_member(const json::value& record, std::string_view key) {
  const auto* object = record.if_object();
  const auto* v = object ? object->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

} // namespace

std::vector<std::pair<std::string, std::string>> claude_endpoint_env(const json::value& record,
                                                                     std::string_view api_key,
                                                                     std::string_view api_host) {
  const std::string base(
      base::without_trailing_slashes(base::trim(text_member(record, "baseUrl"))));
  const std::string model(base::trim(text_member(record, "model")));
  const auto* object = record.if_object();
  const auto* auth_env = object ? object->if_contains("authEnv") : nullptr;
  std::string key_variable;
  // A string naming ANTHROPIC_API_KEY is honoured, while every other non-null value, even a
  // number, selects the token variable. Only an absent or null "authEnv" lets the base address
  // decide.
  if (auth_env && auth_env->is_string() && auth_env->get_string() == "ANTHROPIC_API_KEY") {
    key_variable = "ANTHROPIC_API_KEY";
  } else if (auth_env && !auth_env->is_null()) {
    key_variable = "ANTHROPIC_AUTH_TOKEN";
  } else {
    key_variable = base.contains(api_host) ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";
  }
  // Claude Code would send the key in the clear over plain HTTP to another computer: it gets none.
  const std::string key = base::plain_http_allowed(base) ? std::string(base::trim(api_key)) : "";
  std::vector<std::pair<std::string, std::string>> env = {{"ANTHROPIC_BASE_URL", base},
                                                          {key_variable, key}};
  // Without a model no model variable is added, so the list has two entries; with one it has six.
  if (!model.empty()) {
    for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                             "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}) {
      env.emplace_back(name, model);
    }
  }
  return env;
}

} // namespace lanternix::agent
