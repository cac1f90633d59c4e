// core/browse/: the reading side of the interface: object trees and structure, table pages, chart
// data, plans, the Redis, Elasticsearch and MongoDB browsers and the JSON form of results. Every
// statement it runs goes through core/gate; handles come from core/connections.
//
// The requests of the user interface that open a saved connection and browse it: server
// information and databases ("conn.open"), the objects of a database ("conn.objects"), the
// structure of one object ("conn.structure") and the table and column names the editor
// completes ("conn.completions").
//
// Each checks that the member may read through the connection, then works on the pooled handle
// of the read account, so the first request opens the client and the later ones share it.
// A database that is absent or empty stands for the connection's own.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

// {info: server information with account "read", databases: [name, ...]}. A failed listing
// drops the fresh handle and marks the connection's live state "error".
boost::asio::awaitable<RpcResult> conn_open(std::shared_ptr<Core> core, RequestScope scope,
                                            std::string conn_id);

// [{name, kind, rows, extra}, ...].
boost::asio::awaitable<RpcResult> conn_objects(std::shared_ptr<Core> core, RequestScope scope,
                                               std::string conn_id,
                                               std::optional<std::string> database);

// The engine's structure object, unchanged.
boost::asio::awaitable<RpcResult> conn_structure(std::shared_ptr<Core> core, RequestScope scope,
                                                 std::string conn_id,
                                                 std::optional<std::string> database,
                                                 std::string object);

// {tables: {table: [column, ...]}} in the catalog's order; empty for engines without tables.
boost::asio::awaitable<RpcResult> conn_completions(std::shared_ptr<Core> core, RequestScope scope,
                                                   std::string conn_id,
                                                   std::optional<std::string> database);

} // namespace lanternix::core
