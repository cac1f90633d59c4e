// The smaller engine operations on a Redis connection: the database list and the estimate of how
// many keys a console text's writes would touch. None of them writes to the server.
#pragma once

#include "engines/redis/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// "0" … "{n-1}" for the count CONFIG GET databases gives, 16 when it gives none.
boost::asio::awaitable<EngineResult<std::vector<std::string>>>
redis_list_databases(const RedisClient& client);

// The existing keys the write commands name (EXISTS in batches of 500), the DBSIZE for a
// flush, 0 for writes without keys, none when nothing writes.
boost::asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
redis_preview_write(const RedisClient& client, std::string db, std::string text);

// The keys one write command names, or none for a flush of the whole database.
std::optional<std::vector<std::string>> redis_write_keys(const RespArgs& args);

} // namespace lanternix::engines
