// Driver clients that reach every MongoDB server through a SOCKS5 proxy: the SSH tunnel's local
// front end for servers found by an SRV name.
//
// libmongoc has no proxy setting of its own, so each client is a single-threaded one whose
// stream initiator opens the proxy connection, signs in with the proxy's user name and password
// (RFC 1929), asks it to CONNECT to the server the driver chose (RFC 1928) and then runs TLS over
// that stream with the driver's own certificate checks. The driver's server monitoring of such a
// client uses the same initiator, so no connection bypasses the proxy.
#pragma once

#include "engines/mongo/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// A pool of single-threaded clients made from `settings` (which carry the proxy); the first one
// is made at once, so a bad SRV name fails here.
EngineResult<std::shared_ptr<MongoPool>> make_proxied_pool(MongoPoolSettings settings);

// The SOCKS5 CONNECT request for a target: an IPv4 or IPv6 literal by address, anything else by
// name. None when the name is longer than 255 bytes.
std::optional<std::vector<std::uint8_t>> socks_connect_request(std::string_view host,
                                                               std::uint16_t port);

} // namespace lanternix::engines
