/*
 * Takes http and https addresses apart just far enough to decide where a request or a key may go.
 * after_scheme strips the scheme, web_address_host finds the host, and the origin and plain-HTTP
 * checks build on both. An empty string means refusal throughout, so callers must test for it
 * before comparing.
 */
#include "base/web_address.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <optional>

namespace lanternix::base {

namespace {

// The rest of the address after "{scheme}://", or none when it has another scheme.
std::optional<std::string_view> after_scheme(std::string_view url, std::string_view scheme) {
  // substr stops at the end of a short address, which then fails the comparison. "://" is part of
  // it, so "http" does not match an "https" address.
  const std::string head = ascii_lower(url.substr(0, scheme.size() + 3));
  if (head != std::string(scheme) + "://") {
    return std::nullopt;
  }
  return url.substr(scheme.size() + 3);
}

} // namespace

std::string web_address_host(std::string_view url) {
  auto rest = after_scheme(url, "https");
  if (!rest) {
    rest = after_scheme(url, "http");
  }
  if (!rest) {
    return {};
  }
  // The authority ends at the first "/", "?" or "#", or at the end of the address, so an "@" later
  // in the path or query does no harm.
  const std::string_view authority = rest->substr(0, rest->find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return {};
  }
  // An IPv6 literal contains colons itself, so it must be cut at "]" and not at the first ":".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : ascii_lower(authority.substr(1, close - 1));
  }
  return ascii_lower(authority.substr(0, authority.find(':')));
}

std::string web_address_origin(std::string_view url) {
  const bool secure = after_scheme(url, "https").has_value();
  const std::string host = web_address_host(url);
  if (host.empty()) {
    return {};
  }
  // A non-empty host means one of the two schemes matched, so there is a value to dereference;
  // likewise a "[" below is sure to have its "]".
  const std::string_view rest = *after_scheme(url, secure ? "https" : "http");
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.starts_with('[')) {
    authority.remove_prefix(authority.find(']') + 1);
  } else {
    // Without a colon find gives npos; the minimum then removes the whole authority and leaves no
    // port.
    authority.remove_prefix(std::min(authority.find(':'), authority.size()));
  }
  std::string port = secure ? "443" : "80";
  if (authority.starts_with(':') && authority.size() > 1) {
    const std::string_view digits = authority.substr(1);
    unsigned long number = 0;
    for (const char c : digits) {
      // The range is tested before each multiplication, so a long run of digits stops early
      // instead of overflowing.
      if (c < '0' || c > '9' || number > 65535) {
        return {};
      }
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number < 1 || number > 65535) {
      return {};
    }
    // Written back from the number, so "08080" and "8080" give the same origin.
    port = std::to_string(number);
  } else if (!authority.empty() && authority != ":") {
    return {}; // something after the host that is not a port
  }
  return std::string(secure ? "https" : "http") + "://" +
         (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool same_web_origin(std::string_view a, std::string_view b) {
  const std::string origin = web_address_origin(a);
  // Two refused addresses both give an empty origin; without this test they would count as equal.
  return !origin.empty() && origin == web_address_origin(b);
}

bool is_loopback_host(std::string_view host) {
  const std::string name = ascii_lower(host);
  if (name == "localhost") {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool plain_http_allowed(std::string_view url) {
  // https may go to any host, but the address must still have a readable one.
  if (after_scheme(url, "https")) {
    return !web_address_host(url).empty();
  }
  if (!after_scheme(url, "http")) {
    return false;
  }
  const std::string host = web_address_host(url);
  return !host.empty() && is_loopback_host(host);
}

} // namespace lanternix::base
