/*
 * Answers two questions without changing data: which database numbers exist, and how many keys a
 * text's writes would touch. For the second, `redis_preview_write` classifies the text, collects
 * key names from its write statements through `redis_write_keys`, and asks the server to count
 * them. It takes its own connection for counting only when there is something to count. In
 * `redis_write_keys` no value means a flush, while an empty list means a write that names no keys.
 */
#include "engines/redis/ops.hpp"

#include "base/ascii.hpp"
#include "engines/number_text.hpp"
#include "engines/redis/classify.hpp"
#include "engines/redis/cli.hpp"

#include <algorithm>

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t default_database_count = 16;
constexpr std::size_t exists_batch = 500;

} // namespace

asio::awaitable<EngineResult<std::vector<std::string>>>
redis_list_databases(const RedisClient& client) {
  auto pooled = co_await redis_checkout(client);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  const RespArgs config_get{"CONFIG", "GET", "databases"};
  auto reply = co_await redis_roundtrip(pooled->conn(), config_get);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  return_redis_conn(std::move(*pooled));
  std::int64_t count = default_database_count;
  // The reply holds the setting's name and then its value, hence index 1. An error reply is not an
  // array, so a server that refuses CONFIG gets the default count.
  if (reply->kind == RespKind::Array && reply->elements.size() >= 2) {
    if (auto value = resp_int(reply->elements[1]); value && *value > 0) {
      count = *value;
    }
  }
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < count; ++i) {
    names.push_back(std::to_string(i));
  }
  co_return names;
}

std::optional<std::vector<std::string>> redis_write_keys(const RespArgs& args) {
  std::vector<std::string> keys;
  if (args.empty()) {
    return keys;
  }
  // Upper-casing makes the comparisons below independent of how the command was typed.
  const std::string name = base::ascii_upper(args[0]);
  if (name == "FLUSHDB" || name == "FLUSHALL") {
    return std::nullopt;
  }
  if (name == "DEL" || name == "UNLINK" || name == "TOUCH" || name == "PERSIST") {
    keys.assign(args.begin() + 1, args.end());
  } else if (name == "MSET" || name == "MSETNX") {
    // Keys and values alternate after the name: for "MSET a 1 b 2" the indexes 1 and 3 give "a"
    // and "b".
    for (std::size_t i = 1; i < args.size(); i += 2) {
      keys.push_back(args[i]);
    }
  } else if (name == "EVAL" || name == "EVALSHA" || name == "FCALL") {
    // The script or function comes first, then the number of keys, then the keys. "EVAL s 2 a b c"
    // has count 2, so indexes 3 and 4 give "a" and "b", and "c" is left as a plain argument. A
    // count larger than the list stops at its end, and an unreadable one counts as 0.
    const std::uint64_t count = args.size() > 2 ? parse_u32_text(args[2]).value_or(0) : 0;
    for (std::size_t i = 3; i < args.size() && i - 3 < count; ++i) {
      keys.push_back(args[i]);
    }
  } else if (args.size() > 1) {
    // Any other command is taken to name one key, its first argument: "SET a 1" gives "a". A
    // command without arguments names none.
    keys.push_back(args[1]);
  }
  return keys;
}

asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
redis_preview_write(const RedisClient& client, std::string db, std::string text) {
  auto index = parse_db_index(db, client.default_db);
  if (!index) {
    co_return std::unexpected(index.error());
  }
  auto batch = co_await classify_redis(client, text);
  if (!batch) {
    co_return std::unexpected(batch.error());
  }
  bool any_write = false;
  bool flush = false;
  std::vector<std::string> keys;
  for (const auto& statement : batch->statements) {
    if (!statement.write) {
      continue;
    }
    any_write = true;
    auto args = split_redis_args(statement.text);
    if (!args) {
      co_return std::unexpected(args.error());
    }
    auto named = redis_write_keys(*args);
    if (!named) {
      // One flush settles the estimate: the size of the database replaces the keys gathered so
      // far, and later statements need not be read.
      flush = true;
      break;
    }
    keys.insert(keys.end(), named->begin(), named->end());
  }
  // No value tells the caller that nothing writes; the 0 below means there are writes, but none
  // that names a key.
  if (!any_write) {
    co_return std::nullopt;
  }
  if (!flush && keys.empty()) {
    co_return std::optional<std::uint64_t>(0);
  }
  auto pooled = co_await redis_checkout(client);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  RespConn& conn = pooled->conn();
  if (auto selected = co_await redis_select(conn, *index); !selected) {
    co_return std::unexpected(selected.error());
  }
  // Stays without a value when DBSIZE answers with something other than an integer.
  std::optional<std::uint64_t> estimate;
  if (flush) {
    const RespArgs dbsize{"DBSIZE"};
    auto reply = co_await redis_roundtrip(conn, dbsize);
    if (!reply) {
      co_return std::unexpected(reply.error());
    }
    if (auto size = resp_int(*reply)) {
      estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0));
    }
  } else {
    // EXISTS counts a key once for each time it is named, so "DEL a a" would count 2 for one key.
    // Sorting first is needed because `std::unique` removes only neighbouring duplicates.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::uint64_t sum = 0;
    // 1200 keys go out as batches of 500, 500 and 200. Since duplicates are gone, no key falls
    // into two batches and the sums can be added. A reply that is not a positive integer adds
    // nothing.
    for (std::size_t from = 0; from < keys.size(); from += exists_batch) {
      RespArgs exists{"EXISTS"};
      const std::size_t to = std::min(keys.size(), from + exists_batch);
      exists.insert(exists.end(), keys.begin() + static_cast<std::ptrdiff_t>(from),
                    keys.begin() + static_cast<std::ptrdiff_t>(to));
      auto reply = co_await redis_roundtrip(conn, exists);
      if (!reply) {
        co_return std::unexpected(reply.error());
      }
      if (reply->kind == RespKind::Integer && reply->integer > 0) {
        sum += static_cast<std::uint64_t>(reply->integer);
      }
    }
    estimate = sum;
  }
  return_redis_conn(std::move(*pooled));
  co_return estimate;
}

} // namespace lanternix::engines
