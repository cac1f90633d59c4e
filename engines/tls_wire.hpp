// The bytes the TLS probe exchanges before a handshake, and how it reads the answers.
//
// Pure functions over byte buffers, so each server's answer can be judged without a socket:
// the PostgreSQL SSLRequest and its one-byte answer, the MySQL initial handshake packet and the
// SSL request packet, and the plain-text checks of Redis and HTTP servers.
#pragma once

#include "engines/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace lanternix::engines {

// What a server's pre-TLS answer means for the probe.
struct StartHandshake {};
struct NoTls {
  std::string reason;
};
using WireVerdict = std::variant<StartHandshake, NoTls, EngineError>;

// PostgreSQL

// Length 8 and the SSLRequest code 80877103, both big-endian.
inline constexpr std::array<unsigned char, 8> pg_ssl_request = {0x00, 0x00, 0x00, 0x08,
                                                                0x04, 0xD2, 0x16, 0x2F};

// 'S' starts the handshake, 'N' is no TLS, 'E' and anything else are Connect errors.
WireVerdict pg_ssl_answer(unsigned char answer);

// MySQL

inline constexpr std::size_t mysql_max_handshake = 1048576;

// The SSL request packet: capabilities 0x00088A01, max packet 16 MiB, utf8mb4_general_ci.
std::array<unsigned char, 36> mysql_ssl_request();

// The payload length the 4-byte packet header announces, or Connect when it exceeds 1 MiB.
EngineResult<std::size_t> mysql_payload_length(std::span<const unsigned char, 4> header);

// The verdict on the initial handshake payload: CLIENT_SSL set, not set, or an error packet or
// a packet of another protocol.
WireVerdict mysql_greeting(std::span<const unsigned char> payload);

// Plain-text checks

inline constexpr std::string_view redis_ping = "PING\r\n";
std::string http_head_request(std::string_view server_name);

// Whether the first bytes read (at most 5) are a Redis or an HTTP plain-text answer.
bool redis_plain_answer(std::string_view bytes);
bool http_plain_answer(std::string_view bytes);

} // namespace lanternix::engines
