#include "cloud/addresses.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace lanternix::cloud {

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      point = (point << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) {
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
