// The engine operation DESCRIBE: the structure of one database object, as the structure view
// shows it and the agent reads it.
//
// `describe_object` dispatches on the handle's kind: the SQL engines read a table's or view's
// columns, indexes, DDL, routines, triggers and row count from their catalogs; MongoDB samples
// a collection's fields and lists its indexes; Redis summarises the database's keyspace from a
// bounded sample of keys (the object name is not used). It changes nothing on the server, and
// the caller may abandon it at any wait, which drops the connection it holds.
#pragma once

#include "engines/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

namespace lanternix::engines {

struct Engine;

// The structure object of `object` in `database` (empty: the handle's own).
boost::asio::awaitable<EngineResult<boost::json::value>>
describe_object(std::shared_ptr<const Engine> engine, std::string database, std::string object);

} // namespace lanternix::engines
