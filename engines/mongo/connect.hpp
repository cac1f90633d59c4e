// The MongoDB branch of connect: driver settings, TLS, the server probes and the handle's facts.
//
// Direct mode reaches one host and port; SRV mode asks the driver to resolve a "mongodb+srv"
// name. Host names, user names, passwords and option values are set on the driver's settings
// one by one (a host name must be a DNS name or an IP literal), never spliced into a connection
// string, so no value can add hosts or options. TLS follows the probe's trust decision and is
// checked by the driver itself: certificates that verified against the system's roots keep the
// driver's full verification (through a local forward, against the server's own name, never the
// forward's address), and a pinned certificate becomes the only trust anchor. When the
// parameters carry a SOCKS5 proxy (the SSH tunnel's front end, given for SRV names), every server
// connection of the driver goes through it.
#pragma once

#include "engines/engine_parts.hpp"
#include "engines/mongo/client.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

namespace lanternix::engines {

// Host names under the managed MongoDB cloud service (production, development), which answer
// the atlas capability without an atlasVersion round trip.
inline constexpr std::array<std::string_view, 2> managed_cloud_suffixes = {".mongodb.net",
                                                                           ".mongodb-dev.net"};

boost::asio::awaitable<EngineResult<Connected<MongoClient>>>
mongo_connect(const ConnParams& params);

// Pieces of the connect, apart for their tests

// A JSON boolean as it is; the texts "true", "yes", "1" and "false", "no", "0"; unset otherwise.
std::optional<bool> option_flag(const boost::json::value& options, std::string_view key);

// What the hello (or isMaster) answer tells: a replica set or a mongos supports transactions.
bool transactions_flag(const BsonDoc* hello);

Caps mongo_caps(bool transactions, bool atlas);

// Whether a host name lies under the managed cloud service's domains.
bool managed_cloud_host(std::string_view host);

} // namespace lanternix::engines
