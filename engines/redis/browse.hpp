// The read-only key browser of a Redis connection: one page of a SCAN with each key's type,
// time to live and size, and one page of one key's value.
//
// Both check out a connection, select the database, pipeline their lookups and give the
// connection back (dropped after a transport failure). The browser only ever pages with SCAN
// (and HSCAN/SSCAN for large hashes and sets), never KEYS, and reads at most 1 MiB of a string.
#pragma once

#include "base/json_text.hpp"
#include "engines/redis/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// Key scan

struct ScannedKey {
  std::string key;                   // lossy UTF-8 of the key's bytes
  std::string type;                  // TYPE, "none" when not text
  std::int64_t ttl = -1;             // TTL in seconds, -1 when not an integer
  std::optional<std::uint64_t> size; // MEMORY USAGE when the server has it and answers
};

struct ScanPage {
  std::string cursor = "0";           // the next cursor; "0" at the end
  std::vector<ScannedKey> keys;       // after the type filter
  std::uint64_t scanned = 0;          // keys SCAN returned, before the type filter
  std::optional<std::uint64_t> total; // DBSIZE, negative shown as 0
};

// "SCAN {cursor} MATCH {pattern} COUNT {count}" (+ "TYPE {type}" when the server takes it),
// then one pipeline of TYPE, TTL (and MEMORY USAGE) per key and DBSIZE. Empty cursor and
// pattern mean "0" and "*"; a type of "", "all" or "*" filters nothing; count is kept in 1 to
// 10000.
boost::asio::awaitable<EngineResult<ScanPage>> redis_scan(const RedisClient& client, std::string db,
                                                          std::string cursor, std::string pattern,
                                                          std::optional<std::string> type,
                                                          std::uint64_t count);

// The members of the page's answer as JSON text, without the braces round them (the caller
// adds its own members): "cursor", "keys" ([{key, type, ttl, size}]), "scanned", "total". Written
// straight from the page: a page is asked for again and again while the browser walks a large
// keyspace, and building it as JSON values first would cost more than its lookups.
void write_scan_page_members(base::JsonTextWriter& out, const ScanPage& page);

// Key view

inline constexpr std::uint64_t key_view_string_limit = 1048576;

// {type, ttl, size, total, value, offset, truncated}: a string's first 1 MiB, or the page of
// `count` items (1 to 10000) from `offset` of a list, set, sorted set, hash or stream.
boost::asio::awaitable<EngineResult<boost::json::object>>
redis_key_value(const RedisClient& client, std::string db, std::string key, std::uint64_t offset,
                std::uint64_t count);

} // namespace lanternix::engines
