// The parts of a ws or wss address the relay socket needs, and the checks its handshake
// headers must pass before anything is sent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lanternix::remote {

struct WsUrl {
  bool tls = false;
  std::string host;        // without brackets round an IPv6 literal
  std::string port;        // the URL's, else 80 for ws and 443 for wss
  std::string host_header; // the host as written, with the port when the URL names one
  std::string target;      // path and query; "/" when the URL has no path
};

// Refuses anything but ws:// and wss:// with a host; user information is dropped.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// RFC 9110 token characters, at least one.
bool valid_header_name(std::string_view name);
// No control character but the tab.
bool valid_header_value(std::string_view value);

} // namespace lanternix::remote
