// The requests of the Redis key browser: one page of a key scan ("redis.scan") with each key's
// type, time to live and size and the database's key count, and one page of one key's value
// ("redis.key").
//
// Both check the member's read access, work on the pooled read handle and leave the protocol
// work to the Redis engine. Neither goes through the write gate or the history: they only read,
// and the person asked for no statement.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>

namespace lanternix::core {

struct Core;

// The bounds of a page's "count"; absent (or not a non-negative integer) gives the default.
inline constexpr std::uint64_t key_page_default = 200;
inline constexpr std::uint64_t key_page_most = 5000;
inline constexpr std::uint64_t scan_count_least = 10;

// {cursor, keys: [{key, type, ttl, size}], scanned, total, elapsedMs} as JSON text; "total" is
// null when the key count cannot be read, which is never an error of the request.
boost::asio::awaitable<Rpc<std::string>>
redis_scan_rpc(std::shared_ptr<Core> core, RequestScope scope, boost::json::value params);

// The engine's value page of one key, unchanged.
boost::asio::awaitable<RpcResult> redis_key_rpc(std::shared_ptr<Core> core, RequestScope scope,
                                                boost::json::value params);

} // namespace lanternix::core
