#include "cloud/addresses.hpp"

#include "base/utf8.hpp"

#include <cstdlib>
#include <optional>

namespace lanternix::cloud {

namespace {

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
  if (url.starts_with("https://")) {
    return true;
  }
  if (!url.starts_with("http://")) {
    return false;
  }
  std::string_view rest = url.substr(7);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

} // namespace lanternix::cloud
