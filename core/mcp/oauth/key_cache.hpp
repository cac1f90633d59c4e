// The vendor site's signing keys as the token checks use them: kept in memory for 300 s, fetched
// at most once a minute with a 10 s limit, and copied to the store so that a start without
// network still has them. A failed fetch keeps the keys already known.
#pragma once

#include "core/mcp/oauth/jwk.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <vector>

namespace lanternix::core {

struct Core;

struct FetchedKeys {
  std::vector<Jwk> keys;
  std::chrono::steady_clock::time_point fetched_at;
};

// Never fails: a failure ends in the keys known before, possibly none. `force` skips the
// freshness rule, not the one-attempt-a-minute rule.
boost::asio::awaitable<std::vector<Jwk>> signing_keys(Core& core, bool force);

// `LANTERNIX_OAUTH_JWKS` when allowed and not empty, else the site's "/.well-known/jwks.json".
std::string key_set_address();

} // namespace lanternix::core
