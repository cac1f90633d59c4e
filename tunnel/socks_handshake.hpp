// The client side of a SOCKS5 exchange as the front end serves it: RFC 1928 with only the RFC
// 1929 user name and password method and only CONNECT. Every refusal sends the reply the
// protocol defines (where it defines one) and ends the handshake with a text for the log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lanternix::tunnel {

struct SocksCredentials {
  std::string user;
  std::string password;
};

struct SocksRequest {
  std::string host; // dotted IPv4, IPv6 text without brackets, or the name as sent
  std::uint16_t port = 0;
};

// The CONNECT target of a client that signed in with `expected`; nothing is replied on success
// (the caller replies once the channel is open).
boost::asio::awaitable<std::expected<SocksRequest, std::string>>
socks_handshake(boost::asio::ip::tcp::socket& socket, const SocksCredentials& expected);

// The ten-byte reply to a request: version 5, `code`, an IPv4 address 0.0.0.0 and port 0.
std::string socks_reply(unsigned char code);

// Equal length and equal bytes, looking at every byte whatever differs.
bool same_secret(std::string_view given, std::string_view expected);

} // namespace lanternix::tunnel
