// The PostgreSQL branch of connect: TLS probe, connect options, the first pooled connection and
// the server probe that gives the version and the capability words.
//
// The driver connects in plain text only when the probe found no TLS. With a peer it must use
// TLS (no fallback), and the certificate of every new connection is judged by the peer's rule
// as soon as the handshake is done, before libpq sends the start-up packet or any password.
#pragma once

#include "engines/engine_parts.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

namespace lanternix::engines {

inline constexpr std::string_view pg_probe_query =
    "SELECT current_setting('server_version') AS v, current_setting('server_version_num') AS n, "
    "EXISTS(SELECT 1 FROM pg_extension WHERE extname = 'vector') AS vec";

boost::asio::awaitable<EngineResult<Connected<PgClient>>> pg_connect(const ConnParams& params);

// Pieces of the connect, apart for their tests

// The libpq keywords for the parameters: user "postgres" when none, the password only when not
// empty, sslmode "require" with a peer and "disable" without.
PgConnectOptions pg_connect_options(const ConnParams& params, const std::optional<TlsPeer>& peer,
                                    std::string_view database);

// Version text, numbers and the "vector" word from the probe row.
struct PgServerFacts {
  std::string version;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool vector = false;
};
PgServerFacts pg_server_facts(const Row* row);

Caps pg_caps(bool vector);

} // namespace lanternix::engines
