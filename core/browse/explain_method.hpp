// The plan of one statement ("explain"): the server's plan as one result, shown like any query
// result, from the pooled read handle of the connection once the member's read access is checked.
// Nothing is run: the engine explains only the text's first statement and refuses an EXPLAIN
// ANALYZE of a write.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

// The plan's result JSON: {columns, rows, docs, text, ...} as a run answers each result.
boost::asio::awaitable<RpcResult> explain_stmt(std::shared_ptr<Core> core, RequestScope scope,
                                               std::string conn_id,
                                               std::optional<std::string> database,
                                               std::string statement);

} // namespace lanternix::core
