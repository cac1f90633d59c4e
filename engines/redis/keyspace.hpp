// The keyspace summary of a Redis database: a bounded SCAN sample of its keys grouped into name
// patterns, what DESCRIBE shows for a Redis connection.
//
// At most 51 SCAN calls of COUNT 500 and 1000 keys are sampled, typed in one pipeline, and
// grouped by pattern: the key split at ":" (or "/") with id-like segments (digits, long hex or
// UUID-like runs, long tokens with digits) replaced by "*". The 100 largest groups are kept.
#pragma once

#include "engines/redis/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

struct KeyGroup {
  std::string pattern;
  std::uint64_t count = 0;
  std::set<std::string> types; // in ascending byte order
  std::string example;         // the first sampled key with this pattern
};

// The pattern a key name belongs to.
std::string key_pattern(std::string_view key);

// Groups of (key, type) pairs in sampling order, largest first, equal counts by pattern;
// at most 100.
std::vector<KeyGroup>
collect_key_groups(const std::vector<std::pair<std::string, std::string>>& keys);

// [{pattern, count, types, example}]
boost::json::array redis_key_patterns(const std::vector<KeyGroup>& groups);

// {kind: "keyspace", db, keys, sample, patterns}
boost::asio::awaitable<EngineResult<boost::json::object>>
redis_keyspace_sample(const RedisClient& client, std::string db);

} // namespace lanternix::engines
