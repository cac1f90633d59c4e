// What a MySQL or MariaDB server holds, read from information_schema: the databases, the tables
// and views of one database, and the structure of one of them.
//
// Every query is one of a fixed set of catalog queries on a read-only lease; names the user
// typed enter them only as hexadecimal literals (comparisons, so no escaping rule of the session
// can change them) or back-quoted identifiers (the server's CREATE text and the exact count).
// The structure of an object holds its columns, indexes, the server's own CREATE text, the
// routines of its database, its triggers and its row count: the server's estimate, made exact by
// a count under a short time limit when the table is small or has no estimate.
#pragma once

#include "engines/listing.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace lanternix::engines {

// Listing

// The names SHOW DATABASES gives, in its order.
boost::asio::awaitable<EngineResult<std::vector<std::string>>>
mysql_list_databases(const MysqlClient& client);

// The tables and views of the database (empty: the client's), by name; "no database selected"
// when there is none.
boost::asio::awaitable<EngineResult<std::vector<ObjectInfo>>>
mysql_list_objects(const MysqlClient& client, std::string database);

// Structure

// {kind, engine, columns, indexes, definition, routines, triggers, rows} of the table or view
// `name` (never split at a full stop) in `db` (empty: the client's); "no database selected"
// without either, "table {db}.{name} not found" when it does not exist.
boost::asio::awaitable<EngineResult<boost::json::object>>
mysql_describe(const MysqlClient& client, std::string db, std::string name);

} // namespace lanternix::engines
