// The MySQL and MariaDB branch of connect: TLS probe, connect options, the two pools, the first
// connection and the server probe that gives the version and the capability words.
//
// The driver connects in plain text only when the probe found no TLS. With a peer it must use
// TLS (no fallback) and accept only the very certificate the probe vouched for: Connector/C
// compares the leaf's fingerprint right after the handshake, before it sends the authentication
// packet. (Connector/C 3.3 takes SHA-1 fingerprints only; the SHA-1 of a leaf whose SHA-256 and
// chain the probe has just checked still names that one certificate.)
#pragma once

#include "engines/engine_parts.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

namespace lanternix::engines {

inline constexpr std::string_view mysql_probe_query =
    "SELECT VERSION() AS v, @@version_comment AS c";

boost::asio::awaitable<EngineResult<Connected<MysqlClient>>>
mysql_connect(const ConnParams& params);

// Pieces of the connect, apart for their tests

// User "root" when none, the password and the database only when not empty, utf8mb4, and TLS
// pinned to `leaf` when one is given (no TLS when it is empty).
MysqlConnectOptions mysql_connect_options(const ConnParams& params, const DerCert& leaf);

// SHA-1 of the DER bytes as 40 lower-case hex digits.
std::string sha1_fingerprint(std::span<const unsigned char> der);

Caps mysql_caps(std::string_view version, std::uint32_t major);

} // namespace lanternix::engines
