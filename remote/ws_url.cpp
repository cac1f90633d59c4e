/*
 * Splits a ws or wss address into the parts needed to connect and to write the upgrade request,
 * and checks header names and values for characters HTTP does not allow. `parse_ws_url` works from
 * left to right on views of the input and copies the parts out only once they have passed its
 * checks.
 */
#include "remote/ws_url.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace lanternix::remote {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Schemes are case-blind in ASCII.
bool starts_without_case(std::string_view text, std::string_view prefix) {
  // Only `text` is lowered, so `prefix` must be given in lower case.
  return text.size() >= prefix.size() && base::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

} // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl parsed;
  if (starts_without_case(url, "wss://")) {
    parsed.tls = true;
    url.remove_prefix(6);
  } else if (starts_without_case(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::unexpected("the relay address is not a ws or wss URL");
  }
  const auto end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view authority = url.substr(0, end);
  std::string_view rest = url.substr(end);
  // A fragment is not part of an HTTP request, so it is cut off.
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  // User info before the "@" is dropped, and so reaches neither the host nor the Host header.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("the relay address has a broken IPv6 host");
    }
    // The brackets go from `host` but stay in `host_header`: "[::1]:8080" gives "::1", port "8080"
    // and the header "[::1]:8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return std::unexpected("the relay address has a broken IPv6 host");
    }
    port = after.empty() ? after : after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return std::unexpected("the relay address has no host");
  }
  // An empty port passes, as in "relay:", and gets the scheme's default below.
  if (!std::all_of(port.begin(), port.end(), is_digit)) {
    return std::unexpected("the relay address has a bad port");
  }
  parsed.host = std::string(host);
  parsed.host_header = std::string(authority);
  parsed.port = port.empty() ? (parsed.tls ? "443" : "80") : std::string(port);
  // The request target must start with a slash: "?a=1" becomes "/?a=1", and nothing becomes "/".
  parsed.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return parsed;
}

bool valid_header_name(std::string_view name) {
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return is_alnum(c) || specials.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where `char` is signed, bytes from 0x80 up would be negative and fail the control-character
    // test. CR and LF are refused because they would end the header line.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

} // namespace lanternix::remote
