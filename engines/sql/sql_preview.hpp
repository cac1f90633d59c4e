// How many rows the writes of an SQL text would change, told without running them.
//
// Every write of the text is estimated on its own: a row count known from the statement (the
// rows an INSERT lists), or a count query built from the statement's own parts and run on the
// server; the estimates of all writes are added. The user's statement never runs. A count query
// carries parts of the user's text (its tables, its condition), so it runs only when it
// classifies as a read, on a read-only lease, inside a read-only transaction that is rolled
// back, and under a limit of 10 s on the server and on the client. A count that fails or runs
// out of time adds nothing: the preview itself never fails.
#pragma once

#include "engines/sql/builders.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// The sum of the estimates of the text's writes; none when no write could be estimated. An
// empty database means the client's default one.
boost::asio::awaitable<std::optional<std::uint64_t>>
pg_preview_write(const PgClient& client, std::string database, std::string text);
boost::asio::awaitable<std::optional<std::uint64_t>>
mysql_preview_write(const MysqlClient& client, std::string database, std::string text);

// The estimate of each write of the text, in order: writes without one are left out, and so
// are count queries that would do more than read, as the server of `dialect` reads them.
std::vector<WriteEstimate> preview_estimates(std::string_view text, SqlDialect dialect);

} // namespace lanternix::engines
