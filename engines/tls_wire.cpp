/*
 * Turns the first bytes of a server into a verdict: start the handshake, no TLS with a reason, or
 * a connect error. For MySQL the functions follow the packets: mysql_payload_length sizes the
 * greeting from its header, mysql_greeting judges it, and mysql_ssl_request is the reply that asks
 * for TLS.
 */
#include "engines/tls_wire.hpp"

#include "engines/utf8.hpp"

#include <cstdio>

namespace lanternix::engines {

WireVerdict pg_ssl_answer(unsigned char answer) {
  switch (answer) {
  case 'S':
    return StartHandshake{};
  case 'N':
    return NoTls{"server answered N to SSLRequest"};
  case 'E':
    return connect_error("server rejected SSLRequest");
  default: {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(answer));
    return connect_error(std::string("unexpected SSLRequest answer ") + hex);
  }
  }
}

std::array<unsigned char, 36> mysql_ssl_request() {
  std::array<unsigned char, 36> packet{};
  // The header says 0x20 = 32 payload bytes with sequence number 1, and 4 + 32 fills the 36-byte
  // array. The numbers are little-endian, and the bytes after `head` stay zero as the protocol's
  // reserved part.
  const unsigned char head[] = {0x20, 0x00, 0x00, 0x01, 0x01, 0x8A, 0x08,
                                0x00, 0x00, 0x00, 0x00, 0x01, 0x2D};
  std::copy(std::begin(head), std::end(head), packet.begin());
  return packet;
}

EngineResult<std::size_t> mysql_payload_length(std::span<const unsigned char, 4> header) {
  // Little-endian; the fourth byte is the packet's sequence number and is not read. 4A 00 00 00
  // gives 74.
  const std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16);
  if (length > mysql_max_handshake) {
    return std::unexpected(connect_error("not a MySQL server (bad handshake length)"));
  }
  return length;
}

WireVerdict mysql_greeting(std::span<const unsigned char> payload) {
  const auto unknown = [] {
    return connect_error("not a MySQL server (unknown protocol version)");
  };
  if (payload.empty()) {
    return unknown();
  }
  const auto text = [&](std::size_t from) {
    if (payload.size() < from) {
      return std::string();
    }
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(payload.data()) + from,
                                       payload.size() - from));
  };
  if (payload[0] == 0xFF) {
    // The message follows the marker and a two-byte code, at offset 3, or at 9 when '#' and a
    // five-character SQL state stand in between.
    const bool has_state = payload.size() >= 10 && payload[3] == '#';
    return connect_error(text(has_state ? 9 : 3));
  }
  if (payload[0] != 0x0A) {
    return unknown();
  }
  std::size_t zero = 1;
  while (zero < payload.size() && payload[zero] != 0) {
    ++zero;
  }
  if (zero >= payload.size()) {
    return connect_error("bad MySQL handshake");
  }
  // Behind the version text: connection id (4), auth data (8), filler (1), capabilities (2).
  constexpr unsigned char client_ssl_high = 0x08; // CLIENT_SSL 0x0800, high byte
  // The capabilities start at zero + 1 + 4 + 8 + 1 = zero + 14, low byte first, so the high byte
  // is at zero + 15. A greeting that ends earlier cannot announce TLS.
  if (payload.size() < zero + 16 || (payload[zero + 15] & client_ssl_high) == 0) {
    return NoTls{"server does not set CLIENT_SSL"};
  }
  return StartHandshake{};
}

std::string http_head_request(std::string_view server_name) {
  return "HEAD / HTTP/1.1\r\nHost: " + std::string(server_name) + "\r\nConnection: close\r\n\r\n";
}

bool redis_plain_answer(std::string_view bytes) {
  return !bytes.empty() && (bytes[0] == '+' || bytes[0] == '-');
}

bool http_plain_answer(std::string_view bytes) {
  return bytes == "HTTP/";
}

} // namespace lanternix::engines
