// Driver clients whose server connections we open ourselves: through a SOCKS5 proxy (the SSH
// tunnel's local front end for servers found by an SRV name), or straight to a local forward
// whose TLS certificate names the real server instead of the address the driver reaches.
//
// libmongoc has no proxy setting and checks a certificate only against the host it reaches, so
// each client is a single-threaded one whose stream initiator opens the connection (through the
// proxy: sign in with its user name and password, RFC 1929, and CONNECT to the server the driver
// chose, RFC 1928) and then runs TLS over it with the driver's own certificate checks against the
// server's own name. The driver's server monitoring of such a client uses the same initiator, so
// no connection takes another road.
#pragma once

#include "engines/mongo/client.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// A pool of single-threaded clients made from `settings` (which carry the proxy or the server's
// own name); the first one is made at once, so a bad SRV name fails here.
EngineResult<std::shared_ptr<MongoPool>> make_routed_pool(MongoPoolSettings settings);

// The SOCKS5 CONNECT request for a target: an IPv4 or IPv6 literal by address, anything else by
// name. None when the name is longer than 255 bytes.
std::optional<std::vector<std::uint8_t>> socks_connect_request(std::string_view host,
                                                               std::uint16_t port);

} // namespace lanternix::engines
