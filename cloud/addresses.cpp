/*
 * Settles the two base addresses: each call reads the environment afresh and takes an override
 * only when the gate variable is present too.
 */
#include "cloud/addresses.hpp"

#include "base/utf8.hpp"
#include "base/web_address.hpp"

#include <cstdlib>
#include <optional>

namespace lanternix::cloud {

namespace {

// Unset and non-UTF-8 both give nullopt, while a variable set to "" counts as present, so an empty
// override is returned as is.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

} // namespace

std::string gated_env_address(const char* variable, std::string_view fallback) {
  auto value = unicode_env(variable);
  if (!value || !unicode_env("LANTERNIX_ALLOW_ENV")) {
    return std::string(fallback);
  }
  return *value;
}

std::string cloud_base_url() { return gated_env_address("LANTERNIX_CLOUD", default_cloud_base); }

std::string site_base_url() { return gated_env_address("LANTERNIX_SITE", default_site_base); }

bool plain_http_allowed(std::string_view url) {
  return base::plain_http_allowed(url);
}

} // namespace lanternix::cloud
