// What a PostgreSQL server holds, read from its system catalogs: the databases, the relations
// of the handle's database, and the structure of one relation.
//
// Every query is one of a fixed set of catalog queries on a read-only lease; names the user
// typed enter them only as quoted literals (comparisons) or quoted identifiers (the DDL text and
// the exact count), catalog ids only as decimal integers. The structure of a relation holds its
// columns, indexes, a DDL text written from the catalogs, the routines of its schema, its
// triggers and its row count: the planner's estimate, made exact by a count under a short time
// limit when the table is small or was never analysed.
#pragma once

#include "engines/listing.hpp"
#include "engines/literal.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::engines {

// Listing

// The databases that accept connections and are no templates, by name.
boost::asio::awaitable<EngineResult<std::vector<std::string>>>
pg_list_databases(const PgClient& client);

// Tables, partitioned tables, foreign tables, views and materialized views outside the system
// schemas, partitions left out; "public" first, then the other schemas by name.
boost::asio::awaitable<EngineResult<std::vector<ObjectInfo>>>
pg_list_objects(const PgClient& client);

// Structure

// {kind, schema, columns, indexes, definition, routines, triggers, rows}; "relation {} not
// found" when no candidate of the name names a relation. `db` chooses the pool, as in runs.
boost::asio::awaitable<EngineResult<boost::json::object>>
pg_describe(const PgClient& client, std::string db, std::string name);

// The (schema, relation) pairs a typed name may mean, in the order they are tried: the text
// around its first full stop, then the whole text in "public".
std::vector<std::pair<std::string, std::string>> pg_lookup_candidates(std::string_view name);

} // namespace lanternix::engines
