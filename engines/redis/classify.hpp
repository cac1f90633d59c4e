// Read or write, and why, for every command of a Redis console text.
//
// The verdict combines fixed rules for administrative commands and stored results (SORT …
// STORE), the server's own command flags learnt once per handle through one COMMAND INFO
// request for every name not known yet, and two fixed tables of command names for when the
// server's flags are unknown (COMMAND refused to the user, an old server). An unknown command
// is a write. Only quoting errors fail a classification; trouble asking the server is
// swallowed and the tables decide.
#pragma once

#include "engines/redis/client.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

// One statement per command line: the line, the command name in lower case, the write flag;
// the write reasons joined by `finish_batch`.
boost::asio::awaitable<EngineResult<StatementBatch>> classify_redis(const RedisClient& client,
                                                                    std::string_view text);

// Pieces of the classification, apart for their tests

// The decision for one line's arguments given the flags known so far: none for a read, the
// reason for a write.
std::optional<std::string> redis_write_reason(const RespArgs& args,
                                              const std::map<std::string, CommandFlag>& flags);

// Whether an upper-case command name is in the fixed write table or the fixed read table.
bool in_redis_write_table(std::string_view name);
bool in_redis_read_table(std::string_view name);

} // namespace lanternix::engines
