#include "tunnel/host_key.hpp"

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace lanternix::tunnel {

namespace {

constexpr std::string_view prefix = "SHA256:";

bool base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

} // namespace

std::string fingerprint_of_digest(std::span<const unsigned char> sha256_digest) {
  return std::string(prefix) +
         base::base64_encode(sha256_digest.data(), sha256_digest.size(), base::Padding::without);
}

std::optional<std::string> normalize_host_key(const std::optional<std::string>& saved) {
  if (!saved) {
    return std::nullopt;
  }
  std::string_view text = base::trim(*saved);
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    if (!base::ascii_iequals(text.substr(0, colon), "sha256")) {
      return std::nullopt;
    }
    text = base::trim(text.substr(colon + 1));
  }
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, base64_character)) {
    return std::nullopt;
  }
  return std::string(prefix) + std::string(text);
}

std::expected<void, TunnelError> check_host_key(const std::optional<std::string>& expected,
                                                const std::string& fingerprint) {
  if (!expected) {
    return std::unexpected(TunnelError::host_key_unknown(fingerprint));
  }
  if (*expected != fingerprint) {
    return std::unexpected(TunnelError::host_key_changed(*expected, fingerprint));
  }
  return {};
}

std::string strip_brackets(std::string_view host) {
  std::string_view trimmed = base::trim(host);
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  return std::string(trimmed);
}

} // namespace lanternix::tunnel
