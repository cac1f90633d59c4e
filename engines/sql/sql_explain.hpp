// The plan of one statement on PostgreSQL and on MySQL and MariaDB.
//
// Only the first statement of the text is explained. A leading EXPLAIN the user typed is
// removed before the engine's own EXPLAIN form goes in front, so a statement gives the same
// plan with or without it. The statement itself never runs: an EXPLAIN ANALYZE of a write is
// refused before anything reaches the server, the plan text goes out as exactly one statement,
// nothing the server does while planning is kept, and the plan runs under fixed limits (1000
// rows, 30 s) whatever the caller's run settings are. PostgreSQL answers its plan as a JSON
// document, MySQL as the traditional plan table.
#pragma once

#include "engines/result.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace lanternix::engines {

// "EXPLAIN (FORMAT JSON) {}" on a read-only lease; the result carries the parsed plan as its
// documents. An empty database means the client's default one.
boost::asio::awaitable<EngineResult<StatementResult>>
pg_explain(const PgClient& client, std::string database, std::string text);

// "EXPLAIN FORMAT=TRADITIONAL {}" on a read-only lease, for a write too: what the server runs
// while it plans is refused there. An absent or empty database means the client's.
boost::asio::awaitable<EngineResult<StatementResult>>
mysql_explain(const MysqlClient& client, std::optional<std::string> database, std::string text);

// The result with `docs` replaced by the JSON of every row whose first cell is a JSON text that
// parses; unchanged when no row has one.
StatementResult with_plan_documents(StatementResult result);

} // namespace lanternix::engines
