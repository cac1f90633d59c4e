// The catalog query runner the MySQL listing and structure reader share (internal to the SQL
// engines).
#pragma once

#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace lanternix::engines {

// The database an operation works in: `database` when not empty, else the client's; "no
// database selected" without either.
EngineResult<std::string> mysql_catalog_database(const MysqlClient& client, std::string database);

// The rows of one catalog query in `database`, keyed by column name in lower case: the servers
// name the columns of SHOW statements themselves ("Create Table") and differ in their case.
boost::asio::awaitable<EngineResult<std::vector<boost::json::object>>>
mysql_catalog_rows(const MysqlClient& client, std::string database, std::string query);

} // namespace lanternix::engines
