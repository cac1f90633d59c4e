// The Redis branch of connect: TLS probe, the first RESP connection, the server's version from
// INFO (or HELLO 2 when INFO names none) and the capability words.
//
// The probe runs before any credential leaves; with a TLS peer the real connection must present
// a certificate the peer's rule accepts. The first connection stays on the pool's idle list.
// RESP3 is never asked for: "HELLO" "2" is the only protocol switch sent.
#pragma once

#include "engines/engine_parts.hpp"
#include "engines/redis/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<Connected<RedisClient>>>
redis_connect_engine(const ConnParams& params);

// Pieces of the connect, apart for their tests

// The info lines HELLO 2 stands in for ("redis_version:", "valkey_version:" for Valkey,
// "redis_mode:"), appended to `info`.
void append_hello_info(std::string& info, const RespReply& hello);

// Version text, numbers and capability words from the INFO server text.
struct RedisServerFacts {
  std::string version = "unknown";
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  Caps caps;
};
RedisServerFacts redis_server_facts(std::string_view info);

// The saved database: trimmed, an unsigned 32-bit decimal with an optional "+"; 0 otherwise.
std::uint32_t redis_default_db(const ConnParams& params);

} // namespace lanternix::engines
