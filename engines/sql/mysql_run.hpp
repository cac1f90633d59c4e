// Statement runs and catalog queries on MySQL and MariaDB.
//
// `mysql_run` executes the statements of one editor text (or one statement the engine layer
// builds, such as an EXPLAIN) on one lease of the client: the text is split and judged first, a
// read-only run refuses writes before anything is sent, every result set keeps at most the row
// cap and reading stops there, one deadline bounds the whole run, and the connection is left
// clean or closed. `mysql_fetch_objects` runs one of the engine layer's own catalog queries on a
// read-only lease and answers its rows as JSON objects.
#pragma once

#include "engines/result.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// One result per result set, in order, or the first error. An absent or empty database means
// the client's database; without one either, no database is selected.
boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
mysql_run(const MysqlClient& client, std::optional<std::string> database, std::string text,
          RunOptions options, AutoLimit auto_limit);

// One object per row, keys in column order.
boost::asio::awaitable<EngineResult<std::vector<boost::json::object>>>
mysql_fetch_objects(const MysqlClient& client, std::optional<std::string> database,
                    std::string query);

} // namespace lanternix::engines
