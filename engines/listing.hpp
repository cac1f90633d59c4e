// The engine operations that list what a server holds: its databases, and the objects (tables,
// views, collections) of one database with a rough size of each.
//
// Both dispatch on the handle's kind to the engine's own listing and only read: catalog
// queries, listing commands and estimated counts, never a scan of the data. Row estimates come
// from the servers' statistics; an estimate nobody knows is absent, never 0. `objects_json`
// writes a listing as the front end and the tools receive it.
#pragma once

#include "engines/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

struct Engine;

// Listed objects

struct ObjectInfo {
  // As shown and as the other operations expect it; PostgreSQL objects outside "public" carry
  // their schema ("sales.orders").
  std::string name;
  std::string kind;                  // "table", "view", "collection", "index" or "alias"
  std::optional<std::uint64_t> rows; // the estimated rows or documents; none when unknown
  boost::json::object extra;         // the engine's own details, in a fixed key order
};

// [{name, kind, rows, extra}, ...]; an unknown `rows` is null.
boost::json::array objects_json(const std::vector<ObjectInfo>& objects);

// Operations

// The server's database names.
boost::asio::awaitable<EngineResult<std::vector<std::string>>>
list_databases(std::shared_ptr<const Engine> engine);

// The objects of one database; an empty text means the handle's own database. A PostgreSQL
// handle is opened for one database, so there the text is not used.
boost::asio::awaitable<EngineResult<std::vector<ObjectInfo>>>
list_objects(std::shared_ptr<const Engine> engine, std::string database);

} // namespace lanternix::engines
