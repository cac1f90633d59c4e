/*
 * Decides whether a request's Host and Origin headers point at this machine, and turns the Host,
 * path and Authorization header into values for the rest of the server. Host and Origin both end
 * in the same test: authority_host cuts out the host, is_loopback_host compares it with a fixed
 * list. Header text is checked for control characters before it is trimmed or parsed. The base URL
 * built by request_context is what challenge_text later puts into the metadata address.
 */
#include "mcp/admission.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace lanternix::mcp {

namespace {

// The result is a view into the argument, so it lives no longer than the caller's text; blank text
// gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

bool origin_admitted(std::string_view value) {
  if (!is_visible_ascii(value)) {
    return false;
  }
  auto origin = trim(value);
  auto marker = origin.find("://");
  if (marker == std::string_view::npos) {
    return false;
  }
  auto scheme = base::ascii_lower(origin.substr(0, marker));
  if (scheme != "http" && scheme != "https") {
    return false;
  }
  auto rest = origin.substr(marker + 3);
  auto authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  auto colon = authority.rfind(':');
  // In "[::1]" the last colon belongs to the address, so a closing bracket at the end means there
  // is no port; in "[::1]:8080" it starts the port.
  if (colon != std::string_view::npos && !authority.ends_with(']') &&
      colon + 1 != authority.size()) {
    auto port = authority.substr(colon + 1);
    // std::from_chars takes no leading plus sign, so it is dropped first: "+80" reads as 80.
    if (port.starts_with('+')) {
      port.remove_prefix(1);
    }
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    unsigned long number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A digit string too long for the type comes back as an error, while 65536 parses and is
    // refused by the range test.
    if (error != std::errc() || end != port.data() + port.size() || number > 65535) {
      return false;
    }
  }
  return is_loopback_host(authority_host(authority));
}

} // namespace

std::string authority_host(std::string_view value) {
  auto text = trim(value);
  if (text.starts_with('[')) {
    text.remove_prefix(1);
    return std::string(text.substr(0, text.find(']')));
  }
  return std::string(text.substr(0, text.find(':')));
}

bool is_loopback_host(std::string_view host) {
  auto lower = base::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' ||
           (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
  });
}

std::optional<std::string_view> host_origin_refusal(std::optional<std::string_view> host,
                                                    std::optional<std::string_view> origin) {
  if (host && (!is_visible_ascii(*host) || !is_loopback_host(authority_host(*host)))) {
    return "host not allowed";
  }
  if (origin && !origin_admitted(*origin)) {
    return "origin not allowed";
  }
  return std::nullopt;
}

RequestContext request_context(std::optional<std::string_view> host, std::uint16_t port,
                               std::string path) {
  RequestContext context;
  context.path = std::move(path);
  context.port = port;
  std::string_view given = host && is_visible_ascii(*host) ? trim(*host) : std::string_view();
  context.base_url =
      given.empty() ? fmt::format("http://127.0.0.1:{}", port) : fmt::format("http://{}", given);
  return context;
}

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || !is_visible_ascii(*authorization)) {
    return std::nullopt;
  }
  auto value = trim(*authorization);
  auto space = value.find(' ');
  // The first space must sit right after the six letters of "bearer"; further blanks before the
  // token are trimmed below.
  if (space == std::string_view::npos || space != 6 ||
      base::ascii_lower(value.substr(0, space)) != "bearer") {
    return std::nullopt;
  }
  auto token = trim(value.substr(space + 1));
  if (token.empty()) {
    return std::nullopt;
  }
  return std::string(token);
}

std::string challenge_text(const McpAuthError& error, const RequestContext& context) {
  // The path is appended with no separator, so "/mcp" needs its leading slash to form
  // ".../oauth-protected-resource/mcp".
  std::string text =
      error.with_metadata
          ? fmt::format("Bearer resource_metadata=\"{}/.well-known/oauth-protected-resource{}\", "
                        "scope=\"{}\"",
                        context.base_url, context.path, mcp_scopes)
          : std::string("Bearer realm=\"lanternix\"");
  if (error.error) {
    text += fmt::format(", error=\"{}\"", *error.error);
  }
  return text;
}

} // namespace lanternix::mcp
